#include "http/throw_site.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <cstring>
#include <typeinfo>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QEL_RECORD_THROWS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define QEL_RECORD_THROWS 0
#endif
#endif
#ifndef QEL_RECORD_THROWS
#define QEL_RECORD_THROWS 1
#endif

namespace qel::http {
namespace {

constexpr int kKeptThrows = 4;
constexpr int kMaxFrames = 48;

struct ThrowRecord {
  const void* object = nullptr;
  const std::type_info* type = nullptr;
  int count = 0;
  void* frames[kMaxFrames];
};

// The thread's last throws, the newest at `next - 1`. No allocation: a throw
// may come from code that has just run out of memory.
struct ThreadThrows {
  ThrowRecord records[kKeptThrows];
  int next = 0;
};

thread_local ThreadThrows thread_throws;

// The thrown object an exception_ptr refers to. libstdc++'s exception_ptr is
// one pointer to the object, the same address that the runtime's throw entry
// is handed (a layout fixed by its ABI since GCC 4.4).
const void* ObjectOf(const std::exception_ptr& failure) {
  static_assert(sizeof(std::exception_ptr) == sizeof(void*));
  const void* object = nullptr;
  std::memcpy(&object, static_cast<const void*>(&failure), sizeof object);
  return object;
}

}  // namespace

#if QEL_RECORD_THROWS

namespace {

// Not inlined, so that the frames to skip are always the same two.
[[gnu::noinline]] void RecordThrow(const void* object, const std::type_info* type) {
  ThreadThrows& mine = thread_throws;
  ThrowRecord& record = mine.records[mine.next];
  mine.next = (mine.next + 1) % kKeptThrows;
  record.object = object;
  record.type = type;
  record.count = ::backtrace(record.frames, kMaxFrames);
}

}  // namespace

bool ThrowSitesRecorded() {
  return true;
}

#else

bool ThrowSitesRecorded() {
  return false;
}

#endif

std::vector<void*> ThrowFrames(const std::exception_ptr& failure) {
  const void* object = failure ? ObjectOf(failure) : nullptr;
  if (object == nullptr) return {};
  // The type as well as the address: the object of an earlier throw may be
  // gone and its memory taken by an exception carried here from elsewhere.
  const std::type_info* type = failure.__cxa_exception_type();
  const ThreadThrows& mine = thread_throws;
  for (int back = 1; back <= kKeptThrows; ++back) {
    const ThrowRecord& record = mine.records[(mine.next - back + kKeptThrows) % kKeptThrows];
    if (record.object != object || record.count <= 0) continue;
    if (record.type == nullptr || type == nullptr || *record.type != *type) continue;
    // The first two frames are the recorder and the throw entry below.
    const int skip = record.count > 2 ? 2 : 0;
    return std::vector<void*>(record.frames + skip, record.frames + record.count);
  }
  return {};
}

}  // namespace qel::http

#if QEL_RECORD_THROWS

// The C++ runtime's throw entry, which every throw expression calls with the
// new exception object: record the throwing frames, then throw as the runtime
// does (the next definition in the lookup order, libstdc++'s).
extern "C" [[noreturn]] void __cxa_throw(void* object, std::type_info* type,
                                         void (*destroy)(void*)) {
  using ThrowEntry = void (*)(void*, std::type_info*, void (*)(void*));
  static const ThrowEntry next = reinterpret_cast<ThrowEntry>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  if (next == nullptr) std::abort();
  qel::http::RecordThrow(object, type);
  next(object, type, destroy);
  __builtin_unreachable();
}

#endif
