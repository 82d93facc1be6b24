"""The peer of bench_rgw_uploads: boto3 put_object of every file in a folder
from THREADS threads, then each object read back and compared; and the
clean-up between runs.

  rgw_put.py put DIR BUCKET PREFIX THREADS
  rgw_put.py delete BUCKET PREFIX      removes every object under PREFIX/

Every file DIR/NAME becomes object BUCKET/PREFIX/NAME. The files are read
into memory before the clock starts, so the figure is boto3 and the engine,
not the disk. Prints one line: "PUT_SECONDS GET_SECONDS PUT_CPU_SECONDS" (the
read-back timed apart; the CPU time, user and system, of this process
during the puts); exits 1 when a put is refused, an ETag is not the MD5 of the bytes
sent, or an object reads back different.

Run with Debian's /usr/bin/python3 (python3-boto3). The endpoint and the keys
come from the environment (QEL_RGW_ENDPOINT, QEL_RGW_ACCESS_KEY,
QEL_RGW_SECRET_KEY, QEL_RGW_REGION), so that no secret shows in a process
listing.
"""

import concurrent.futures
import hashlib
import os
import resource
import sys
import time

import boto3
from botocore.config import Config


def client(threads):
    # One client for every thread (boto3's clients are thread-safe) with a
    # connection per thread, as a service using boto3 would set it up.
    return boto3.session.Session().client(
        "s3",
        endpoint_url=os.environ["QEL_RGW_ENDPOINT"],
        region_name=os.environ["QEL_RGW_REGION"],
        aws_access_key_id=os.environ["QEL_RGW_ACCESS_KEY"],
        aws_secret_access_key=os.environ["QEL_RGW_SECRET_KEY"],
        config=Config(
            s3={"addressing_style": "path"},
            max_pool_connections=threads,
        ),
    )


def delete(bucket, prefix):
    s3 = client(1)
    for page in s3.get_paginator("list_objects_v2").paginate(Bucket=bucket, Prefix=prefix + "/"):
        keys = [{"Key": o["Key"]} for o in page.get("Contents", [])]
        if keys:
            answer = s3.delete_objects(Bucket=bucket, Delete={"Objects": keys, "Quiet": True})
            if answer.get("Errors"):
                print(f"rgw_put.py: could not delete {answer['Errors'][:3]}", file=sys.stderr)
                return 1
    return 0


def put(folder, bucket, prefix, threads):
    objects = {}
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            objects[prefix + "/" + name] = f.read()
    s3 = client(threads)
    s3.head_bucket(Bucket=bucket)  # connection and signer set up before the clock starts

    def put_one(key):
        body = objects[key]
        answer = s3.put_object(Bucket=bucket, Key=key, Body=body)
        etag = answer["ETag"].strip('"')
        if etag != hashlib.md5(body).hexdigest():
            raise RuntimeError(f"{key}: ETag {etag} is not the MD5 of the bytes sent")

    def get_one(key):
        got = s3.get_object(Bucket=bucket, Key=key)["Body"].read()
        if got != objects[key]:
            raise RuntimeError(f"{key}: read back {len(got)} bytes, not the {len(objects[key])} sent")

    def cpu_seconds():
        usage = resource.getrusage(resource.RUSAGE_SELF)
        return usage.ru_utime + usage.ru_stime

    figures = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=threads) as pool:
        for step in (put_one, get_one):
            started, cpu = time.monotonic(), cpu_seconds()
            try:
                list(pool.map(step, objects))
            except Exception as error:  # the first failure ends the run
                print(f"rgw_put.py: {error}", file=sys.stderr)
                return 1
            figures.append((time.monotonic() - started, cpu_seconds() - cpu))
    print(f"{figures[0][0]:.4f} {figures[1][0]:.4f} {figures[0][1]:.4f}")
    return 0


def main(argv):
    if len(argv) == 6 and argv[1] == "put":
        return put(argv[2], argv[3], argv[4], int(argv[5]))
    if len(argv) == 4 and argv[1] == "delete":
        return delete(argv[2], argv[3])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
