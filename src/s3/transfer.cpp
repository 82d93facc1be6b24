/*
 * Stateless helpers that pick a transfer's pool and label its object.
 */
#include "s3/transfer.h"

#include "s3/transfer_internal.h"

namespace qel::s3 {

namespace transfer_internal {

// A given pool is only borrowed and must outlive the reference.
work::Pool& OrShared(work::Pool* pool) {
  return pool != nullptr ? *pool : work::Pool::Io();
}

// Nothing is percent-encoded: "b" and "x y" give "b/x y".
std::string ObjectLabel(std::string_view bucket, std::string_view key) {
  return std::string(bucket) + "/" + std::string(key);
}

}  // namespace transfer_internal

}  // namespace qel::s3
