#include "host/commands/host_objects.h"

#include <cstring>

#include "host/commands.h"
#include "host/marshal.h"

namespace uvo::host {
namespace {

// Built-in commands of the host that these commands run.
constexpr std::int32_t kPicturePropertiesCommand = 457;
constexpr std::int32_t kTextToNumberCommand = 264;
// The host's "not enough memory": what a handle that could not be locked
// means for a copy.
constexpr std::int16_t kCopyFailed = -108;

abi::ValueRecord EmptyValue() {
  abi::ValueRecord value{};
  value.kind = abi::kKindNone;
  return value;
}

abi::ValueRecord LongintValue(std::int32_t number) {
  abi::ValueRecord value{};
  value.kind = abi::kKindLongint;
  std::memcpy(&value.value.longint, &number, sizeof number);
  return value;
}

abi::ValueRecord TextValue(const HostText& text) {
  abi::ValueRecord value{};
  value.kind = abi::kKindText;
  std::memcpy(&value.value.text, &text, sizeof text);
  return value;
}

std::int32_t LongintOf(const abi::ValueRecord& value) {
  std::int32_t number;
  std::memcpy(&number, &value.value.longint, sizeof number);
  return number;
}

}  // namespace

const PictureFormat* MatchPictureFormat(std::u16string_view type) {
  for (const PictureFormat& format : kPictureFormats) {
    if (HostCompareText(type, format.pattern) == 0) return &format;
  }
  return nullptr;
}

HostHandle FetchFirstRepresentation(HostPicture picture, HostText* type) {
  HostDisposeUnistring(type);
  // A probe without a handle first: a picture the host refuses costs no handle.
  if (HostPictureData(picture, 1, nullptr, type) != 0) {
    HostDisposeUnistring(type);
    return nullptr;
  }
  HostDisposeUnistring(type);
  HostHandle handle = HostNewHandle(0);
  if (handle == nullptr) return nullptr;
  // A failure here would hand back an empty handle for a picture that has
  // bytes; it is no representation at all.
  if (HostPictureData(picture, 1, handle, type) != 0) {
    HostDisposeHandle(handle);
    return nullptr;
  }
  return handle;
}

}  // namespace uvo::host

namespace uvo::commands {

using namespace uvo::host;

void UVO_PictureInfo(CommandCall& call) {
  const HostPicture picture = *call.Picture(1);
  if (picture == nullptr) {
    call.ReturnLongint(-1);
    return;
  }
  abi::ValueRecord arguments[3] = {{}, LongintValue(0), LongintValue(0)};
  arguments[0].kind = abi::kKindPicture;
  std::memcpy(&arguments[0].value.picture, &picture, sizeof picture);
  abi::ValueRecord result = EmptyValue();
  HostExecuteCommand(kPicturePropertiesCommand, arguments, &result);
  HostClearVariable(&result);
  call.SetLongint(2, 0);
  call.SetLongint(3, 0);
  call.SetLongint(4, LongintOf(arguments[2]));
  call.SetLongint(5, LongintOf(arguments[1]));

  OwnedText type;
  OwnedHandle data(FetchFirstRepresentation(picture, type.get()));
  if (data.get() == nullptr) {
    call.ReturnLongint(0);
    return;
  }
  const PictureFormat* format = MatchPictureFormat(type.View());
  call.SetLongint(6, format != nullptr ? format->number : -1);
  call.ReturnLongint(static_cast<std::int32_t>(HostGetHandleSize(data.get())));
}

void UVO_HostCommandValue(CommandCall& call) {
  HostText star = HostNewUnistring(u"*");
  abi::ValueRecord arguments[3] = {TextValue(*call.Text(1)), TextValue(star), LongintValue(2)};
  abi::ValueRecord result = EmptyValue();
  HostExecuteCommand(kTextToNumberCommand, arguments, &result);
  HostDisposeUnistring(&star);
  const std::int32_t value = result.kind == abi::kKindNumber4 ? LongintOf(result) : 0;
  // Whatever the host put in the record (a text, say) is the plug-in's to release.
  HostClearVariable(&result);
  call.ReturnLongint(value);
}

void UVO_PictureToBLOB(CommandCall& call) {
  const HostPicture picture = *call.Picture(1);
  if (picture == nullptr) return;
  OwnedText type;
  call.ReturnBlob(FetchFirstRepresentation(picture, type.get()));
}

void UVO_BLOBToPicture(CommandCall& call) {
  const HostHandle blob = *call.Blob(1);
  if (blob == nullptr) return;
  HostPicture picture;
  {
    LockedHandle bytes(blob);
    if (bytes.Refused()) return;
    picture = HostNewPicture(bytes.data(), static_cast<std::int64_t>(bytes.size()));
  }
  // The BLOB is emptied only when its bytes live on in the picture.
  if (picture != nullptr && call.Boolean(2)) HostSetHandleSize(blob, 0);
  call.ReturnPicture(picture);
}

void UVO_ExportHostData(CommandCall& call) {
  const HostHandle exported = HostExportData(call.Integer(1));
  std::int16_t error = LastHostError();
  HostHandle* slot = call.Blob(2);
  if (*slot == nullptr) {
    StoreBLOBParameter(call, 2, exported);
  } else {
    OwnedHandle owned(exported);
    // A BLOB the host could not resize would keep its old bytes (or get the
    // new ones after them): that failure is the result.
    if (!HostSetHandleSize(*slot, 0)) {
      error = LastHostError();
    } else if (const std::int64_t size = exported != nullptr ? HostGetHandleSize(exported) : 0; size > 0) {
      if (!HostSetHandleSize(*slot, size)) {
        error = LastHostError();
      } else {
        LockedHandle from(exported);
        LockedHandle to(*slot);
        if (from.data() != nullptr && to.data() != nullptr && to.size() == from.size()) {
          std::memcpy(to.data(), from.data(), from.size());
        } else {
          error = kCopyFailed;
        }
      }
      if (error != 0) HostSetHandleSize(*slot, 0);
    }
  }
  call.ReturnLongint(error);
}

void UVO_ImportHostData(CommandCall& call) {
  const HostHandle blob = *call.Blob(1);
  // An empty BLOB has nothing to import, with or without a handle.
  if (blob == nullptr || HostGetHandleSize(blob) <= 0) {
    call.ReturnLongint(-1);
    return;
  }
  call.ReturnLongint(HostImportData(blob, call.Integer(2)));
}

}  // namespace uvo::commands
