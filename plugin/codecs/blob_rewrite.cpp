/*
 * Runs a codec over a BLOB argument and leaves the result in its handle, by one of two routes. The
 * first lets the codec fill a separate string while the handle is locked and stores it after
 * unlocking, so a failing codec costs nothing. The second resizes the handle first, lets the codec
 * overwrite the bytes there, then trims to the size written.
 */
#include "codecs/blob_rewrite.h"

#include <new>

#include "host/host_bridge.h"
#include "host/marshal.h"

namespace uvo::codecs {

std::int32_t RewriteBLOB(const CommandCall& call, int argument,
                         const std::function<std::int32_t(std::string_view, std::string&)>& codec) {
  HostHandle handle = *call.Blob(argument);
  std::string out;
  {
    // This inner scope ends the lock before the handle is resized below.
    const LockedHandle locked(handle);
    if (locked.Refused()) return host::LastHostError() != 0 ? host::LastHostError() : kRewriteNoMemory;
    try {
      if (const std::int32_t result = codec(locked.View(), out); result != kRewriteDone) return result;
    } catch (const std::bad_alloc&) {
      return kRewriteNoMemory;
    } catch (const std::length_error&) {
      return kRewriteTooLarge;
    }
  }
  // Checked before the cast to a 32-bit size further down.
  if (out.size() > static_cast<std::size_t>(kMaxBytes)) return kRewriteTooLarge;
  if (handle == nullptr) {
    if (out.empty()) return kRewriteDone;
    handle = host::HostNewHandle(0);
    if (handle == nullptr) return host::LastHostError() != 0 ? host::LastHostError() : kRewriteNoMemory;
    // The local handle is only a copy, so the new one has to be put into the parameter.
    StoreBLOBParameter(call, argument, handle);
  }
  if (SetBLOBBytes(handle, out.data(), static_cast<std::int32_t>(out.size())) == kBLOBFailed) {
    return host::LastHostError() != 0 ? host::LastHostError() : kRewriteNoMemory;
  }
  return kRewriteDone;
}

namespace {

std::int32_t HostErrorOr(std::int32_t fallback) {
  return host::LastHostError() != 0 ? host::LastHostError() : fallback;
}

}  // namespace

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

}  // namespace uvo::codecs
