# Qel in a container: built on Debian 12, run on Debian 12 slim as a user
# without privileges. The admin port (health, readiness, metrics) is on 9201.
#   docker build -t qel .
#   docker run -p 5201:5201 -v qel-data:/var/lib/qel qel
FROM debian:12 AS build
RUN apt-get update \
 && apt-get install -y --no-install-recommends g++ cmake make pkg-config \
      libboost1.81-dev libboost-json1.81-dev libpng-dev zlib1g-dev libjpeg62-turbo-dev \
      libdeflate-dev libcurl4-openssl-dev libssl-dev libpugixml-dev libhiredis-dev \
 && rm -rf /var/lib/apt/lists/*
WORKDIR /src
COPY CMakeLists.txt ./
COPY src ./src
RUN cmake -S . -B build -DCMAKE_BUILD_TYPE=Release \
 && cmake --build build -j "$(nproc)" --target qel \
 && strip build/qel

FROM debian:12-slim
RUN apt-get update \
 && apt-get install -y --no-install-recommends libboost-json1.81.0 libpng16-16 zlib1g \
      libjpeg62-turbo libdeflate0 libcurl4 libssl3 libpugixml1v5 libhiredis0.14 ca-certificates \
 && rm -rf /var/lib/apt/lists/* \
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
HEALTHCHECK --interval=15s --timeout=5s --start-period=5s --retries=3 \
  CMD ["/usr/local/bin/qel", "health", "127.0.0.1:9201"]
# SIGTERM finishes requests in hand and queued saves (SHUTDOWN_TIMEOUT).
STOPSIGNAL SIGTERM
ENTRYPOINT ["/usr/local/bin/qel"]
