// Host object commands: pictures to bytes and back, a host built-in command
// run for its value, and the host's data items moved through BLOBs. Also the
// picture steps the picture file commands share.
#pragma once

#include <cstdint>
#include <string_view>

#include "host/host_bridge.h"

namespace uvo::host {

// The picture formats UVO tells apart, by the type text of a picture's
// representation; the first pattern that matches (HostCompareText) wins.
struct PictureFormat {
  std::u16string_view pattern;
  std::int32_t number;             // what UVO_PictureInfo reports
  std::u16string_view extension;   // what UVO_WritePictureFile adds
};
inline constexpr PictureFormat kPictureFormats[] = {
    {u".pict;@", 0, u".pict"},
    {u".gif;@", 1, u".gif"},
    {u".jpg;@", 2, u".jpg"},
    {u".png;@", 4, u".png"},
};

// The format of a type text, or null when no pattern matches.
const PictureFormat* MatchPictureFormat(std::u16string_view type);

// A new handle holding the bytes of the picture's first representation, its
// type text in *type; none when the host has no such representation or
// cannot hand its bytes over. Whatever *type held is released first. The
// caller owns the handle and the text.
HostHandle FetchFirstRepresentation(HostPicture picture, HostText* type);

}  // namespace uvo::host
