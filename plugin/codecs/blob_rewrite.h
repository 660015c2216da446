// The common shape of the commands that rewrite a BLOB argument in place
// (the byte codecs and in-memory compression): read its bytes, run a codec,
// store what it made.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "host/command_call.h"

namespace uvo::codecs {

// Results shared by those commands (file-command numbers where they mean the
// same thing).
inline constexpr std::int32_t kRewriteDone = 0;
inline constexpr std::int32_t kRewriteInvalidInput = -2;  // a decoder met input it cannot decode
inline constexpr std::int32_t kRewriteBadOption = -1;
inline constexpr std::int32_t kRewriteNoMemory = 12;      // ENOMEM
inline constexpr std::int32_t kRewriteTooLarge = 27;      // EFBIG: the result would be 2 GB or more

// Runs codec over the bytes of BLOB argument `argument` (none and empty are
// the same: no bytes). codec writes the new content into its string and
// returns kRewriteDone to have it stored, anything else to leave the BLOB as
// it is and return that. A BLOB the host will not lock, or a store the host
// refuses (at any of its steps), gives the host's error, and the BLOB is
// left as it was.
std::int32_t RewriteBLOB(const CommandCall& call, int argument,
                         const std::function<std::int32_t(std::string_view, std::string&)>& codec);

// The same for codecs that can work inside the BLOB's own bytes, so that a
// large BLOB costs neither a buffer of the result's size nor its copy into
// the handle. room(n) gives the size the handle needs while the codec runs
// on n bytes (at least n; more than kMaxBytes gives kRewriteTooLarge and
// leaves the BLOB as it is); write(data, n) then finds the n input bytes at
// data, with room bytes there, and returns the result's size (at most room),
// which the handle takes. The result is what RewriteBLOB would store;
// refusals likewise give the host's error, and the BLOB is left as it was
// when the host would not grow or lock it. Only for codecs whose result
// fills the room exactly: the input is gone once write ran, so a result
// shorter than the room would need a shrink that the host may refuse (the
// BLOB is then emptied); such codecs use RewriteBLOB.
std::int32_t RewriteBLOBInPlace(const CommandCall& call, int argument,
                                const std::function<std::size_t(std::size_t)>& room,
                                const std::function<std::size_t(char*, std::size_t)>& write);

// The same for codecs that work inside the BLOB's own bytes and make no
// more bytes than they read (decoders), so that the result needs no buffer
// and no copy: write(data, n, length) finds the n bytes at data, and either
// returns kRewriteDone with the result in the first `length` (at most n)
// bytes, or another result (or throws std::bad_alloc) with the bytes as
// they were. The handle is then cut to the result; should the host refuse,
// undo(data) puts the n bytes back and the host's error is returned. A BLOB
// the host will not lock is left as it is, with the host's error.
std::int32_t RewriteBLOBShrinking(const CommandCall& call, int argument,
                                  const std::function<std::int32_t(char*, std::size_t, std::size_t&)>& write,
                                  const std::function<void(char*)>& undo);

}  // namespace uvo::codecs
