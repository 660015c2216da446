// The host operations: every service UVO asks of the host, each one call of
// the host call-back with a negative selector.
//
// Every operation copies the host's 16-bit error code of the call into the
// calling thread's last host error (LastHostError), the only state here
// besides the call-back itself. Before an init event has stored a call-back,
// every operation does nothing and leaves the error -1.
#pragma once

#include <cstdint>
#include <string_view>

#include "uvo/host_abi.h"

namespace uvo::host {

namespace abi = ::uvo::abi;
using abi::HostHandle;
using abi::HostPicture;
using abi::HostText;
using abi::ValueRecord;

void StoreHostCallback(abi::HostCallback callback);
std::int16_t LastHostError();
// Puts back an error that clean-up calls made after a refusal overwrote, so
// that the caller still sees why the host refused.
void SetLastHostError(std::int16_t error);

// --- Handles ---
HostHandle HostNewHandle(std::int64_t size);
void HostDisposeHandle(HostHandle handle);
// True when the host resized the handle (error code 0).
bool HostSetHandleSize(HostHandle handle, std::int64_t size);
std::int64_t HostGetHandleSize(HostHandle handle);
std::uint8_t* HostLockHandle(HostHandle handle);
void HostUnlockHandle(HostHandle handle);

// --- Texts ---
// Units must be 0-terminated; null makes the record empty.
void HostSetUnistring(HostText* text, const char16_t* units);
// Frees the record's units; the record is zeroed afterwards.
void HostDisposeUnistring(HostText* text);
// A new host text record holding a copy of the 0-terminated units.
HostText HostNewUnistring(const char16_t* units);
// 0 when text matches pattern ("@" matches any run), non-zero when it does
// not, -2 when the host failed.
int HostCompareText(std::u16string_view text, std::u16string_view pattern);
// Bytes written into destination.
std::int64_t HostConvertCharset(const void* source, std::int64_t length, std::int32_t sourceCode,
                                void* destination, std::int64_t capacity, std::int32_t destinationCode);

// --- Pictures ---
// The type text of representation `index` (from 1) goes into *type; with a
// handle, the handle receives the representation's bytes. Returns the host's
// error code (non-zero when there is no such representation).
std::int16_t HostPictureData(HostPicture picture, std::int32_t index, HostHandle handle, HostText* type);
HostPicture HostNewPicture(const void* bytes, std::int64_t length);
void HostDisposePicture(HostPicture picture);

// --- Built-in commands and variables ---
void HostExecuteCommand(std::int32_t command, ValueRecord (&arguments)[3], ValueRecord* result);
void HostClearVariable(ValueRecord* value);

// --- Host data items ---
HostHandle HostExportData(std::int16_t item);
std::int16_t HostImportData(HostHandle handle, std::int16_t item);

// --- Scheduling ---
void HostYield();
void HostIdle();
std::int32_t HostCurrentProcess();
void HostDelayProcess(std::int32_t process, std::int32_t ticks);
// Ticks of 1/60 second; below 1 only gives the others a turn.
void HostDelay(std::int32_t ticks);

}  // namespace uvo::host
