"""S3 calls the radosgw tests make by themselves, with botocore's own signer
(not the one under test), in path style.

  rgw_s3.py create-bucket BUCKET   exit 0 once the bucket exists
  rgw_s3.py open-uploads BUCKET    prints how many multipart uploads are open

Run with Debian's /usr/bin/python3 (python3-botocore). The endpoint and the
keys come from the environment (QEL_RGW_ENDPOINT, QEL_RGW_ACCESS_KEY,
QEL_RGW_SECRET_KEY, QEL_RGW_REGION), so that no secret shows in a process
listing.
"""

import os
import sys

import botocore.session
from botocore.config import Config


def client():
    session = botocore.session.get_session()
    return session.create_client(
        "s3",
        endpoint_url=os.environ["QEL_RGW_ENDPOINT"],
        region_name=os.environ["QEL_RGW_REGION"],
        aws_access_key_id=os.environ["QEL_RGW_ACCESS_KEY"],
        aws_secret_access_key=os.environ["QEL_RGW_SECRET_KEY"],
        config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 5}),
    )


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    command, bucket = argv[1], argv[2]
    s3 = client()
    if command == "create-bucket":
        try:
            s3.create_bucket(Bucket=bucket)
        except s3.exceptions.BucketAlreadyOwnedByYou:
            pass
        return 0
    if command == "open-uploads":
        count = 0
        for page in s3.get_paginator("list_multipart_uploads").paginate(Bucket=bucket):
            count += len(page.get("Uploads", []))
        print(count)
        return 0
    print("unknown command " + command, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
