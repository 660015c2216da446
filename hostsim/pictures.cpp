/*
 * Tells a picture's format from its leading bytes and reads its pixel size from the format's own
 * header. RecognisePicture stores the bytes under a type string that starts with a file extension,
 * and MeasurePicture later chooses a parser by that extension, so the two must agree on the
 * spelling. TIFF and PICT are recognised but not measured, and give 0 by 0.
 */
#include "pictures.h"

namespace uvo::sim {
namespace {

constexpr std::size_t kPictHeader = 512;

// The cast keeps bytes from 0x80 up from turning negative. These readers check no bounds: callers
// test the size first.
unsigned Byte(std::string_view b, std::size_t i) { return static_cast<unsigned char>(b[i]); }
std::uint32_t Big16(std::string_view b, std::size_t i) { return (Byte(b, i) << 8) | Byte(b, i + 1); }
std::uint32_t Big32(std::string_view b, std::size_t i) { return (Big16(b, i) << 16) | Big16(b, i + 2); }
std::uint32_t Little16(std::string_view b, std::size_t i) { return Byte(b, i) | (Byte(b, i + 1) << 8); }

// substr clamps to the view's end, so input shorter than the prefix just compares unequal.
bool StartsWith(std::string_view b, std::string_view prefix) { return b.substr(0, prefix.size()) == prefix; }

bool MeasurePng(std::string_view b, std::int32_t* w, std::int32_t* h) {
  if (b.size() < 24 || b.substr(12, 4) != "IHDR") return false;
  *w = static_cast<std::int32_t>(Big32(b, 16));
  *h = static_cast<std::int32_t>(Big32(b, 20));
  return true;
}

bool MeasureGif(std::string_view b, std::int32_t* w, std::int32_t* h) {
  if (b.size() < 10) return false;
  *w = static_cast<std::int32_t>(Little16(b, 6));
  *h = static_cast<std::int32_t>(Little16(b, 8));
  return true;
}

// Walks the JPEG markers to the first start-of-frame.
bool MeasureJpeg(std::string_view b, std::int32_t* w, std::int32_t* h) {
  std::size_t i = 2;
  while (i + 4 <= b.size()) {
    if (Byte(b, i) != 0xFF) return false;
    const unsigned marker = Byte(b, i + 1);
    // Extra 0xFF bytes may pad a marker; stepping by one pairs the last of them with the marker
    // code.
    if (marker == 0xFF) {
      ++i;
      continue;
    }
    // These markers stand alone, with no length word to skip by.
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      i += 2;
      continue;
    }
    const std::size_t length = Big16(b, i + 2);
    // C4, C8 and CC lie inside the frame range but do not start a frame.
    const bool startOfFrame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (startOfFrame) {
      if (i + 9 > b.size()) return false;
      *h = static_cast<std::int32_t>(Big16(b, i + 5));
      *w = static_cast<std::int32_t>(Big16(b, i + 7));
      return true;
    }
    // The length counts its own two bytes but not the marker: at i = 2 a length of 16 leads to 20.
    // A value below 2 is malformed.
    if (length < 2) return false;
    i += 2 + length;
  }
  return false;
}

}  // namespace

PictureValue RecognisePicture(std::string_view b) {
  if (StartsWith(b, "\x89PNG\r\n\x1a\n")) return {{".png;image/png", std::string(b)}};
  if (b.size() >= 3 && Byte(b, 0) == 0xFF && Byte(b, 1) == 0xD8 && Byte(b, 2) == 0xFF) {
    return {{".jpg;image/jpeg", std::string(b)}};
  }
  if (StartsWith(b, "GIF87a") || StartsWith(b, "GIF89a")) return {{".gif;image/gif", std::string(b)}};
  // The explicit length keeps the zero byte, where a plain literal would end.
  if (StartsWith(b, std::string_view("II*\0", 4)) || StartsWith(b, std::string_view("MM\0*", 4))) {
    return {{".tif;image/tiff", std::string(b)}};
  }
  // PICT: size word and frame, then a version opcode: 0x1101 (version 1) or
  // 0x0011 0x02FF (version 2); either at the start or after a 512-byte
  // header, which is dropped.
  auto isPict = [](std::string_view pict) {
    if (pict.size() < 14) return false;
    const bool v1 = Byte(pict, 10) == 0x11 && Byte(pict, 11) == 0x01;
    const bool v2 = Big16(pict, 10) == 0x0011 && Big16(pict, 12) == 0x02FF;
    return v1 || v2;
  };
  if (isPict(b)) return {{".pict;image/pict", std::string(b)}};
  if (b.size() > kPictHeader && isPict(b.substr(kPictHeader))) {
    return {{".pict;image/pict", std::string(b.substr(kPictHeader))}};
  }
  return {};
}

void MeasurePicture(const PictureValue& picture, std::int32_t* width, std::int32_t* height) {
  *width = 0;
  *height = 0;
  // The first PNG, GIF or JPEG entry decides, even if its header can't be read: the size then
  // stays 0 by 0 and later entries are not tried.
  for (const auto& rep : picture) {
    std::int32_t w = 0, h = 0;
    bool known = false;
    if (StartsWith(rep.type, ".png")) known = MeasurePng(rep.data, &w, &h);
    else if (StartsWith(rep.type, ".gif")) known = MeasureGif(rep.data, &w, &h);
    else if (StartsWith(rep.type, ".jpg")) known = MeasureJpeg(rep.data, &w, &h);
    else continue;
    if (known) {
      *width = w;
      *height = h;
    }
    return;
  }
}

}  // namespace uvo::sim
