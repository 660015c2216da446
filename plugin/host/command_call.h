// CommandCall: what a command handler sees of one host call, the parameter
// array and the result slot, with typed access to both.
//
// Arguments are numbered from 1, as the host numbers them. Each accessor
// returns the host's own storage for the argument (a pointer into it for the
// types a command may write); the host guarantees one pointer per parameter
// of the command's table entry.
#pragma once

#include <cstdint>
#include <cstring>

#include "uvo/host_abi.h"

namespace uvo {

class CommandCall {
 public:
  CommandCall(void** parameters, void* result) : parameters_(parameters), result_(result) {}

  void** Parameters() const { return parameters_; }
  void* Slot(int argument) const { return parameters_[argument - 1]; }

  std::int32_t Longint(int argument) const { return Read<std::int32_t>(argument); }
  std::int16_t Integer(int argument) const { return Read<std::int16_t>(argument); }
  bool Boolean(int argument) const { return (Read<std::uint8_t>(argument) & 1) != 0; }
  std::int32_t Time(int argument) const { return Read<std::int32_t>(argument); }

  std::int32_t* LongintRef(int argument) const { return static_cast<std::int32_t*>(Slot(argument)); }
  std::int16_t* IntegerRef(int argument) const { return static_cast<std::int16_t*>(Slot(argument)); }
  abi::HostDate* Date(int argument) const { return static_cast<abi::HostDate*>(Slot(argument)); }
  abi::HostText* Text(int argument) const { return static_cast<abi::HostText*>(Slot(argument)); }
  abi::HostHandle* Blob(int argument) const { return static_cast<abi::HostHandle*>(Slot(argument)); }
  abi::HostPicture* Picture(int argument) const { return static_cast<abi::HostPicture*>(Slot(argument)); }
  abi::ValueRecord* Array(int argument) const { return static_cast<abi::ValueRecord*>(Slot(argument)); }

  void SetLongint(int argument, std::int32_t value) const { Write(argument, value); }
  void SetInteger(int argument, std::int16_t value) const { Write(argument, value); }

  // A longint result: sign-extended to 64 bits into the slot.
  void ReturnLongint(std::int32_t value) const {
    std::int64_t wide = value;
    std::memcpy(result_, &wide, sizeof wide);
  }
  // A text result: the host put the address of its text record in the slot.
  abi::HostText* ResultText() const {
    abi::HostText* text;
    std::memcpy(&text, result_, sizeof text);
    return text;
  }
  // A BLOB or picture result: the host takes ownership of what is placed here.
  void ReturnBlob(abi::HostHandle handle) const { std::memcpy(result_, &handle, sizeof handle); }
  void ReturnPicture(abi::HostPicture picture) const { std::memcpy(result_, &picture, sizeof picture); }

 private:
  template <typename T>
  T Read(int argument) const {
    T value;
    std::memcpy(&value, Slot(argument), sizeof value);
    return value;
  }
  template <typename T>
  void Write(int argument, T value) const {
    std::memcpy(Slot(argument), &value, sizeof value);
  }

  void** parameters_;
  void* result_;
};

using CommandHandler = void (*)(CommandCall&);

}  // namespace uvo
