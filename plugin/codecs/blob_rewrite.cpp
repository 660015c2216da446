#include "codecs/blob_rewrite.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "host/host_bridge.h"
#include "host/marshal.h"

namespace uvo::codecs {

namespace {

std::int32_t HostErrorOr(std::int32_t fallback) {
  return host::LastHostError() != 0 ? host::LastHostError() : fallback;
}

// Makes the BLOB's content `out` (its size checked by the caller) so that a
// refusal of the host at any step leaves the old content as it was: a BLOB
// without a handle gets a new, filled one only once it is complete; a
// longer result first grows the handle (growing keeps the bytes), a shorter
// one trades its bytes with the front of the handle before the handle
// shrinks, so that a refused shrink trades them back.
std::int32_t StoreContent(const CommandCall& call, int argument, std::string& out) {
  HostHandle handle = *call.Blob(argument);
  const auto size = static_cast<std::int64_t>(out.size());
  if (handle == nullptr) {
    if (out.empty()) return kRewriteDone;
    OwnedHandle made(host::HostNewHandle(size));
    if (made.get() == nullptr) return HostErrorOr(kRewriteNoMemory);
    {
      const LockedHandle locked(made.get());
      if (locked.Refused()) return HostErrorOr(kRewriteNoMemory);
      std::memcpy(locked.data(), out.data(), out.size());
    }
    StoreBLOBParameter(call, argument, made.Release());
    return kRewriteDone;
  }
  const std::int64_t held = host::HostGetHandleSize(handle);
  if (size > held) {
    if (!host::HostSetHandleSize(handle, size)) return HostErrorOr(kRewriteNoMemory);
    std::uint8_t* const data = host::HostLockHandle(handle);
    if (data == nullptr) {
      const std::int16_t refusal = host::LastHostError();
      host::HostSetHandleSize(handle, held);
      host::SetLastHostError(refusal);
      return refusal != 0 ? refusal : kRewriteNoMemory;
    }
    std::memcpy(data, out.data(), out.size());
    host::HostUnlockHandle(handle);
    return kRewriteDone;
  }
  if (size > 0) {
    std::uint8_t* const data = host::HostLockHandle(handle);
    if (data == nullptr) return HostErrorOr(kRewriteNoMemory);
    std::swap_ranges(out.begin(), out.end(), reinterpret_cast<char*>(data));
    host::HostUnlockHandle(handle);
  }
  if (size == held || host::HostSetHandleSize(handle, size)) return kRewriteDone;
  const std::int16_t refusal = host::LastHostError();
  if (size > 0) {
    // The lock above worked, and a host keeps a handle it cannot shrink
    // where it was; should it not lock it now, the result stays.
    if (std::uint8_t* const data = host::HostLockHandle(handle); data != nullptr) {
      std::swap_ranges(out.begin(), out.end(), reinterpret_cast<char*>(data));
      host::HostUnlockHandle(handle);
    }
  }
  host::SetLastHostError(refusal);
  return refusal != 0 ? refusal : kRewriteNoMemory;
}

}  // namespace

std::int32_t RewriteBLOB(const CommandCall& call, int argument,
                         const std::function<std::int32_t(std::string_view, std::string&)>& codec) {
  HostHandle handle = *call.Blob(argument);
  std::string out;
  {
    const LockedHandle locked(handle);
    if (locked.Refused()) return HostErrorOr(kRewriteNoMemory);
    try {
      if (const std::int32_t result = codec(locked.View(), out); result != kRewriteDone) return result;
    } catch (const std::bad_alloc&) {
      return kRewriteNoMemory;
    } catch (const std::length_error&) {
      return kRewriteTooLarge;
    }
  }
  if (out.size() > static_cast<std::size_t>(kMaxBytes)) return kRewriteTooLarge;
  return StoreContent(call, argument, out);
}

std::int32_t RewriteBLOBInPlace(const CommandCall& call, int argument,
                                const std::function<std::size_t(std::size_t)>& room,
                                const std::function<std::size_t(char*, std::size_t)>& write) {
  HostHandle handle = *call.Blob(argument);
  const std::int64_t held = handle != nullptr ? host::HostGetHandleSize(handle) : 0;
  const std::size_t n = held > 0 ? static_cast<std::size_t>(held) : 0;
  const std::size_t needed = room(n);
  if (needed > static_cast<std::size_t>(kMaxBytes)) return kRewriteTooLarge;
  if (needed == 0) return kRewriteDone;  // no bytes make no bytes
  if (handle == nullptr) {
    handle = host::HostNewHandle(0);
    if (handle == nullptr) return HostErrorOr(kRewriteNoMemory);
    StoreBLOBParameter(call, argument, handle);
  }
  const auto size = static_cast<std::int64_t>(needed);
  // With 10 bytes held, 16 needed and 12 written, the handle goes from 10 to 16 here and to 12
  // after the write.
  if (size != held && !host::HostSetHandleSize(handle, size)) return HostErrorOr(kRewriteNoMemory);
  std::uint8_t* const data = host::HostLockHandle(handle);
  if (data == nullptr) {
    // Growing kept the bytes: shrinking back restores the BLOB.
    const std::int16_t refusal = host::LastHostError();
    if (size != held) host::HostSetHandleSize(handle, held);
    // The resize just above may change the last host error, so the refusal is put back.
    host::SetLastHostError(refusal);
    return refusal != 0 ? refusal : kRewriteNoMemory;
  }
  const std::size_t written = write(reinterpret_cast<char*>(data), n);
  host::HostUnlockHandle(handle);
  if (written != needed && !host::HostSetHandleSize(handle, static_cast<std::int64_t>(written))) {
    const std::int16_t refusal = host::LastHostError();
    // The old content is already overwritten, so the BLOB is emptied rather than left with surplus
    // bytes.
    host::HostSetHandleSize(handle, 0);
    host::SetLastHostError(refusal);
    return refusal != 0 ? refusal : kRewriteNoMemory;
  }
  return kRewriteDone;
}

std::int32_t RewriteBLOBShrinking(const CommandCall& call, int argument,
                                  const std::function<std::int32_t(char*, std::size_t, std::size_t&)>& write,
                                  const std::function<void(char*)>& undo) {
  HostHandle handle = *call.Blob(argument);
  std::size_t length = 0;
  std::size_t n = 0;
  {
    const LockedHandle locked(handle);
    if (locked.Refused()) return HostErrorOr(kRewriteNoMemory);
    n = locked.size();
    if (n == 0) {
      // No bytes: the codec's answer for none, and nothing to store.
      char none = 0;
      return write(&none, 0, length);
    }
    try {
      if (const std::int32_t result = write(reinterpret_cast<char*>(locked.data()), n, length); result != kRewriteDone)
        return result;
    } catch (const std::bad_alloc&) {
      return kRewriteNoMemory;
    }
  }
  if (length == n || host::HostSetHandleSize(handle, static_cast<std::int64_t>(length))) return kRewriteDone;
  // A host keeps a handle it cannot shrink as it was; should it not lock
  // it now, the result stays in its first bytes.
  const std::int16_t refusal = host::LastHostError();
  if (std::uint8_t* const data = host::HostLockHandle(handle); data != nullptr) {
    undo(reinterpret_cast<char*>(data));
    host::HostUnlockHandle(handle);
  }
  host::SetLastHostError(refusal);
  return refusal != 0 ? refusal : kRewriteNoMemory;
}

}  // namespace uvo::codecs
