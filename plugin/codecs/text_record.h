// The common shape of the in-place text codec operations: read a host text
// record, transform its units, store the result back into the same record.
#pragma once

#include <new>
#include <string>
#include <string_view>

#include "host/marshal.h"

namespace uvo::codecs {

// Replaces the content of a host text record by transform(content). An empty
// text is left as it is (the transform is not called). When memory runs out,
// or the result would not fit a host text (2^31 - 1 units), or the host cannot
// store the result, the record is set to the empty text: it never keeps its
// old content as if it had been transformed.
template <typename Transform>
void TransformText(abi::HostText* text, Transform&& transform) {
  const std::u16string_view units = TextView(text);
  if (units.empty()) return;
  std::u16string result;
  try {
    result = transform(units);
  } catch (const std::bad_alloc&) {
    result.clear();
  }
  if (result.size() > static_cast<std::size_t>(kMaxBytes)) result.clear();
  SetText(text, result);
  if (host::LastHostError() != 0) SetText(text, {});
}

}  // namespace uvo::codecs
