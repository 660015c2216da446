// How the stand-in knows pictures: a picture is a list of representations,
// each a type text and its bytes.
#pragma once

#include <cstdint>
#include <string_view>

#include "values.h"

namespace uvo::sim {

// The representation HostNewPicture makes of bytes: PNG, JPEG, GIF and TIFF
// by their signatures, PICT by its version opcode, at the start or after a
// 512-byte header (which is dropped).
// Empty when the bytes are none of these.
PictureValue RecognisePicture(std::string_view bytes);

// Width and height of the first PNG, GIF or JPEG representation; 0 and 0
// when there is none or it cannot be read.
void MeasurePicture(const PictureValue& picture, std::int32_t* width, std::int32_t* height);

}  // namespace uvo::sim
