# Qel in a container: built on Debian, run on the same release's slim image as
# a user without privileges. The admin port (health, readiness, metrics) is on 9201.
#   docker build -t qel .                                   (Debian 12)
#   docker build --build-arg DEBIAN_RELEASE=13 -t qel .     (Debian 13)
#   docker run -p 5201:5201 -v qel-data:/var/lib/qel qel
# Package names differ between releases (Boost's version, the 64-bit time_t
# renames, hiredis's soname), so none is written here: install-deps.sh picks the
# build's, and the runtime image installs the packages that hold the libraries
# the built binary loads.
ARG DEBIAN_RELEASE=12
FROM debian:${DEBIAN_RELEASE} AS build
WORKDIR /src
COPY scripts/install-deps.sh scripts/runtime-packages.sh ./scripts/
RUN scripts/install-deps.sh && rm -rf /var/lib/apt/lists/*
COPY CMakeLists.txt ./
COPY src ./src
RUN cmake -S . -B build -DCMAKE_BUILD_TYPE=Release \
 && cmake --build build -j "$(nproc)" --target qel \
 && strip build/qel \
 && scripts/runtime-packages.sh build/qel > build/runtime-packages

FROM debian:${DEBIAN_RELEASE}-slim
COPY --from=build /src/build/runtime-packages /tmp/runtime-packages
RUN apt-get update \
 && xargs -a /tmp/runtime-packages apt-get install -y --no-install-recommends ca-certificates \
 && rm -rf /var/lib/apt/lists/* /tmp/runtime-packages \
 && useradd --system --uid 10001 --home-dir /var/lib/qel --create-home qel \
 && mkdir -p /var/lib/qel/uploads && chown -R qel:qel /var/lib/qel
COPY --from=build /src/build/qel /usr/local/bin/qel
USER qel
WORKDIR /var/lib/qel
ENV PROFILE=legacy \
    UPLOAD_PATH=/var/lib/qel/uploads \
    LISTEN_ADDR=:5201 \
    ADMIN_ADDR=0.0.0.0:9201
VOLUME /var/lib/qel
EXPOSE 5201 9201
# `qel health` without an address probes ADMIN_ADDR (a wildcard host as
# loopback), so the check follows `docker run -e ADMIN_ADDR=...`.
HEALTHCHECK --interval=15s --timeout=5s --start-period=5s --retries=3 \
  CMD ["/usr/local/bin/qel", "health"]
# SIGTERM finishes requests in hand and queued saves (SHUTDOWN_TIMEOUT).
STOPSIGNAL SIGTERM
ENTRYPOINT ["/usr/local/bin/qel"]
