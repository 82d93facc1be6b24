#pragma once

// What the uploader and the downloader share, inside the S3 transfers.

#include <memory>
#include <string>
#include <string_view>

#include "s3/transfer.h"

namespace qel::s3::transfer_internal {

// `pool`, or the process's I/O pool when it is null.
work::Pool& OrShared(work::Pool* pool);

// "bucket/key", for error texts.
std::string ObjectLabel(std::string_view bucket, std::string_view key);

}  // namespace qel::s3::transfer_internal
