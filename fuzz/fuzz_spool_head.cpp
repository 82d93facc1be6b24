// The head of a spool entry read back from a file of any bytes and size.
// What decodes must be the head of an entry of exactly that size, one that
// encodes back to the same bytes, with its content where the reader takes it,
// and whose path is the one read from the head alone.
//
// Input: one byte of flags (bit 0: put the right head checksum in, so that
// the rest of the head is reached; bit 1: the file is longer than the input
// by the next 8 bytes, up to 2^64 - 1), then the file's first bytes.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "resource/impl/s3_spool.h"

namespace {

// The head's size in each form: the first (magic "QELSPL1") without the
// version, the second ("QELSPL2") with it; the head checksum is its last 4 bytes.
std::size_t HeadBytes(std::string_view bytes) {
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), "QELSPL1", 8) == 0) return 48;
  return 56;
}

std::uint32_t Get32(const char* at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(at[i]);
  return v;
}

void FixChecksum(std::string& bytes) {
  const std::size_t head_bytes = HeadBytes(bytes);
  if (bytes.size() < head_bytes) return;
  const std::uint64_t texts = std::uint64_t{Get32(bytes.data() + 32)} + Get32(bytes.data() + 36);
  if (bytes.size() < head_bytes + texts) return;
  uLong crc = crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), head_bytes - 4);
  crc = crc32_z(crc, reinterpret_cast<const Bytef*>(bytes.data() + head_bytes), texts);
  for (int i = 0; i < 4; ++i) bytes[head_bytes - 4 + i] = static_cast<char>(crc >> (8 * i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::uint64_t extra = 0;
  if (flags & 2) {
    for (int i = 0; i < 8 && !in.empty(); ++i) {
      extra |= static_cast<std::uint64_t>(static_cast<unsigned char>(in.front())) << (8 * i);
      in.remove_prefix(1);
    }
  }
  std::string bytes(in);
  if (flags & 1) FixChecksum(bytes);
  // The bytes are the file's first ones: the file is never shorter.
  if (extra > UINT64_MAX - bytes.size()) return 0;
  const std::uint64_t file_bytes = bytes.size() + extra;

  auto head = qel::resource::DecodeSpoolHead(bytes, file_bytes);
  // The path of a head whole in itself is read from any bytes, whatever the
  // file's size; a head that decodes names that path.
  const std::string intact_path = qel::resource::PathOfIntactHead(bytes);
  if (!head) {
    if (head.error().message.empty()) std::abort();
    return 0;
  }
  const qel::resource::SpoolEntry& entry = head->entry;
  if (intact_path != entry.path) std::abort();
  const std::uint64_t texts = HeadBytes(bytes) + entry.path.size() + entry.mime_type.size();
  if (entry.file_bytes != file_bytes) std::abort();
  // The reader takes the content as the file's last `size` bytes: they must
  // start right after the head.
  if (entry.size > file_bytes || file_bytes - entry.size != texts) std::abort();
  // Heads are written in the second form: one read in it encodes back to
  // the same bytes; one of the first form encodes to a head that reads back
  // as the same entry.
  const std::string encoded = qel::resource::EncodeSpoolHead(entry, head->content_crc);
  if (HeadBytes(bytes) == 56) {
    if (encoded.size() != texts || bytes.compare(0, encoded.size(), encoded) != 0) std::abort();
    return 0;
  }
  if (entry.version != 0) std::abort();
  const std::uint64_t new_bytes = encoded.size() + entry.size;
  if (new_bytes < encoded.size()) return 0;  // a size the second form cannot hold in a file
  auto again = qel::resource::DecodeSpoolHead(encoded, new_bytes);
  if (!again || again->entry.path != entry.path || again->entry.mime_type != entry.mime_type ||
      again->entry.sequence != entry.sequence || again->entry.size != entry.size ||
      again->entry.accepted_unix_ms != entry.accepted_unix_ms ||
      again->content_crc != head->content_crc)
    std::abort();
  return 0;
}
