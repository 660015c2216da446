// The command table: every command UVO answers, with its number, its name,
// its result type and each parameter's host type, direction and name.
//
// This list is the single source of truth. It is expanded into the dispatch
// table (command_table.cpp), into the handler declarations (commands.h) and,
// by uvo-describe at build time, into UVO.json, the description file from
// which a host learns the command names and signatures.
//
// X(number, name, status, result, parameters...) with each parameter written
// P(type, direction, "name"). The status is Built or Planned. A Built command
// has a handler `void name(CommandCall&)` in namespace uvo::commands, defined
// by the unit of its subsystem; a missing or mistyped one fails the link. A
// Planned command has a table entry and no handler: the dispatcher treats its
// number like one that names no command, and UVO.json does not list it.
#pragma once

// X and P are macros supplied by whoever expands the list, so one set of rows can produce
// different code. In the dispatch table the row for command 4 becomes a CommandSpec with number 4,
// the text "UVO_StreamClose", ResultType::Longint, one ParamSpec of type Longint, direction In and
// name "stream", then &commands::UVO_StreamClose and true. The rows have no commas between them
// because the expanding X adds whatever separator it needs. The name is used both as text and as
// an identifier, so renaming a command here also means renaming its handler.
#define UVO_COMMAND_LIST(X, P)                                                                   \
  X(2, UVO_StreamConnect, Built, Longint, P(Text, In, "host"), P(Integer, In, "remotePort"),           \
    P(Longint, In, "bufferSize"), P(Longint, In, "flags"), P(Longint, In, "unused"),            \
    P(Integer, In, "localPort"), P(Longint, In, "localAddress"))                                 \
  X(3, UVO_StreamListen, Built, Longint, P(Longint, In, "unused1"), P(Longint, In, "unused2"),         \
    P(Integer, In, "localPort"), P(Longint, In, "bufferSize"), P(Longint, In, "flags"),         \
    P(Longint, In, "unused6"), P(Longint, In, "localAddress"), P(Longint, In, "certificateId"))  \
  X(4, UVO_StreamClose, Built, Longint, P(Longint, In, "stream"))                                      \
  X(5, UVO_StreamRelease, Built, Longint, P(Longint, In, "stream"), P(Longint, In, "mode"))            \
  X(6, UVO_StreamStatus, Built, Longint, P(Longint, In, "stream"), P(Longint, In, "item"))             \
  X(7, UVO_StreamSendText, Built, Longint, P(Longint, In, "stream"), P(Text, In, "text"),              \
    P(Integer, In, "buffering"), P(Longint, In, "flags"))                                       \
  X(8, UVO_StreamReceiveText, Built, Longint, P(Longint, In, "stream"), P(Text, InOut, "text"),        \
    P(Longint, In, "count"), P(Longint, In, "flags"), P(Longint, In, "mode"),                   \
    P(Text, In, "terminator"), P(Longint, In, "timeoutTicks"))                                  \
  X(9, UVO_StreamBytesAvailable, Built, Longint, P(Longint, In, "stream"))                             \
  X(10, UVO_StreamAddresses, Built, Longint, P(Longint, In, "stream"), P(Longint, Out, "peerAddress"), \
    P(Integer, Out, "peerPort"), P(Integer, Out, "localPort"), P(Longint, Out, "reserved"),     \
    P(Longint, Out, "localAddress"))                                                            \
  X(11, UVO_StreamWaitState, Built, Longint, P(Longint, In, "stream"), P(Longint, In, "state"),        \
    P(Longint, In, "timeoutSeconds"))                                                           \
  X(12, UVO_StreamSendFile, Built, Longint, P(Longint, In, "stream"), P(Text, In, "path"),             \
    P(Longint, In, "flags"), P(Longint, In, "chunkSize"), P(Longint, In, "first"),              \
    P(Longint, In, "last"))                                                                     \
  X(13, UVO_StreamReceiveFile, Built, Longint, P(Longint, In, "stream"), P(Text, In, "path"),          \
    P(Longint, In, "flags"), P(Longint, In, "mode"), P(Longint, In, "timeoutSeconds"),          \
    P(Longint, In, "count"))                                                                    \
  X(14, UVO_LocalHostInfo, Built, Longint, P(Longint, Out, "address"), P(Longint, Out, "five"),        \
    P(Longint, Out, "minusOne"), P(Longint, Out, "constant"))                                   \
  X(15, UVO_AddressToName, Built, Text, P(Longint, In, "address"), P(Longint, In, "options"))          \
  X(16, UVO_NameToAddress, Built, Longint, P(Text, In, "name"))                                        \
  X(17, UVO_EncodeMacBinaryFile, Built, Longint, P(Text, In, "source"), P(Text, In, "destination"))    \
  X(18, UVO_DecodeMacBinaryFile, Built, Longint, P(Text, In, "source"), P(Text, In, "destination"))    \
  X(19, UVO_EncodeBinHexFile, Built, Longint, P(Text, In, "source"), P(Text, In, "destination"))       \
  X(20, UVO_DecodeBinHexFile, Built, Longint, P(Text, In, "source"), P(Text, In, "destination"))       \
  X(28, UVO_EncodeHTMLEntities, Built, Text, P(Text, In, "text"), P(Longint, In, "mode"))              \
  X(29, UVO_DecodeHTMLEntities, Built, Text, P(Text, In, "text"), P(Longint, In, "mode"))              \
  X(30, UVO_EncodeURL, Built, Text, P(Text, In, "text"), P(Longint, In, "mode"))                       \
  X(31, UVO_DecodeURL, Built, Text, P(Text, In, "text"), P(Longint, In, "options"))                    \
  X(36, UVO_TextQueueLength, Built, Longint, P(Longint, In, "key"))                                    \
  X(37, UVO_TextQueuePush, Built, None, P(Longint, In, "key"), P(Text, In, "text"))                    \
  X(38, UVO_TextQueuePop, Built, Text, P(Longint, In, "key"), P(Longint, In, "keep"))                  \
  X(39, UVO_TextQueueDelete, Built, None, P(Longint, In, "key"))                                       \
  X(40, UVO_StreamSendPicture, Built, Longint, P(Longint, In, "stream"), P(Picture, In, "picture"),    \
    P(Longint, In, "first"), P(Longint, In, "last"))                                            \
  X(41, UVO_DatagramOpen, Built, Longint, P(Longint, In, "localPort"))                                 \
  X(42, UVO_DatagramClose, Built, Longint, P(Longint, In, "stream"))                                   \
  X(43, UVO_DatagramSendText, Built, Longint, P(Longint, In, "stream"), P(Text, In, "text"),           \
    P(Longint, In, "address"), P(Longint, In, "port"))                                          \
  X(44, UVO_DatagramReceiveText, Built, Longint, P(Longint, In, "stream"), P(Text, Out, "text"),       \
    P(Longint, Out, "address"), P(Longint, Out, "port"), P(Longint, In, "unused"),              \
    P(Longint, In, "timeout"))                                                                  \
  X(45, UVO_DatagramMaxSize, Built, Longint)                                                           \
  X(47, UVO_PictureInfo, Built, Longint, P(Picture, In, "picture"), P(Longint, Out, "zero1"),          \
    P(Longint, Out, "zero2"), P(Longint, Out, "height"), P(Longint, Out, "width"),              \
    P(Longint, Out, "format"))                                                                  \
  X(48, UVO_FormatInternetDate, Built, Text, P(Longint, In, "seconds"), P(Longint, In, "utc"),         \
    P(Longint, In, "zoneName"))                                                                 \
  X(49, UVO_DateTimeToSeconds, Built, Longint, P(Date, In, "date"), P(Time, In, "time"),               \
    P(Longint, In, "local"))                                                                    \
  X(50, UVO_ParseInternetDate, Built, Longint, P(Text, In, "text"))                                    \
  X(51, UVO_SecondsToDateTime, Built, None, P(Longint, In, "seconds"), P(Date, Out, "date"),           \
    P(Time, Out, "time"), P(Longint, In, "utc"))                                                \
  X(52, UVO_StreamAt, Built, Longint, P(Longint, In, "n"))                                             \
  X(53, UVO_EncodeBase64, Built, Text, P(Text, In, "text"), P(Longint, In, "options"))                 \
  X(54, UVO_DecodeBase64, Built, Text, P(Text, In, "text"))                                            \
  X(55, UVO_EncodeQuotedPrintable, Built, Text, P(Text, In, "text"), P(Longint, In, "options"))        \
  X(56, UVO_DecodeQuotedPrintable, Built, Text, P(Text, In, "text"))                                   \
  X(57, UVO_NetStatistics, Built, Longint, P(Longint, In, "code"))                                     \
  X(58, UVO_StreamSelect, Built, Longint, P(LongintArray, In, "streams"),                              \
    P(LongintArray, InOut, "states"), P(Longint, In, "readyState"))                             \
  X(60, UVO_WritePictureFile, Built, Longint, P(Picture, In, "picture"), P(Text, In, "path"),          \
    P(Longint, In, "start"), P(Longint, In, "end"), P(Longint, In, "header"))                   \
  X(61, UVO_ReadPictureFile, Built, Picture, P(Text, In, "path"), P(Longint, In, "start"),             \
    P(Longint, In, "end"), P(Longint, In, "skipHeader"))                                        \
  X(62, UVO_DigestOpen, Built, Longint, P(Longint, In, "algorithm"))                                   \
  X(63, UVO_DigestAddText, Built, None, P(Longint, In, "context"), P(Text, In, "text"),                \
    P(Longint, In, "utf8"))                                                                     \
  X(64, UVO_DigestClose, Built, Text, P(Longint, In, "context"), P(Longint, In, "produce"))            \
  X(66, UVO_EncodeUU, Built, Text, P(Text, In, "text"))                                                \
  X(67, UVO_DecodeUU, Built, Text, P(Text, In, "text"))                                                \
  X(72, UVO_HostCommandValue, Built, Longint, P(Text, In, "text"))                                     \
  X(73, UVO_StreamPushBackText, Built, Longint, P(Longint, In, "stream"), P(Text, In, "text"),         \
    P(Longint, In, "inFront"), P(Longint, In, "flags"))                                         \
  X(74, UVO_StreamSendBLOB, Built, Longint, P(Longint, In, "stream"), P(Blob, In, "data"),             \
    P(Longint, In, "ignored"), P(Longint, In, "flags"), P(Longint, In, "first"),                \
    P(Longint, In, "last"))                                                                     \
  X(75, UVO_StreamReceiveBLOB, Built, Longint, P(Longint, In, "stream"), P(Blob, InOut, "data"),       \
    P(Longint, In, "count"), P(Longint, In, "flags"), P(Longint, In, "mode"),                   \
    P(Text, In, "terminator"), P(Longint, In, "timeoutTicks"))                                  \
  X(76, UVO_PictureToBLOB, Built, Blob, P(Picture, In, "picture"))                                     \
  X(77, UVO_BLOBToPicture, Built, Picture, P(Blob, InOut, "data"), P(Boolean, In, "empty"))            \
  X(80, UVO_Rot13Text, Built, Text, P(Text, In, "text"))                                               \
  X(81, UVO_Rot13BLOB, Built, None, P(Blob, InOut, "data"))                                            \
  X(82, UVO_DigestAddBLOB, Built, None, P(Longint, In, "context"), P(Blob, In, "data"))                \
  X(85, UVO_StreamSendTimeout, Built, Longint, P(Longint, In, "stream"), P(Longint, In, "seconds"))    \
  X(88, UVO_BLOBFind, Built, Longint, P(Blob, In, "data"), P(Longint, In, "start"),                    \
    P(Text, In, "find"), P(Longint, InOut, "count"), P(Longint, In, "utf8"))                    \
  X(89, UVO_BLOBReplace, Built, Longint, P(Blob, InOut, "data"), P(Longint, In, "start"),              \
    P(Text, In, "find"), P(Text, In, "replacement"), P(Longint, InOut, "count"),                \
    P(Longint, In, "utf8"))                                                                     \
  X(90, UVO_CompressFile, Built, Longint, P(Text, In, "source"), P(Text, In, "destination"),           \
    P(Longint, In, "level"))                                                                    \
  X(91, UVO_DecompressFile, Built, Longint, P(Text, In, "source"), P(Text, In, "destination"))         \
  X(92, UVO_EncryptText, Built, Longint, P(Text, In, "plaintext"), P(Text, In, "key"),                 \
    P(Longint, In, "cipher"), P(Longint, In, "mode"), P(Text, In, "iv"),                        \
    P(Blob, Out, "ciphertext"), P(Longint, In, "utf8"))                                         \
  X(93, UVO_DecryptToText, Built, Longint, P(Blob, InOut, "ciphertext"), P(Text, In, "key"),           \
    P(Longint, In, "cipher"), P(Longint, In, "mode"), P(Text, In, "iv"),                        \
    P(Text, Out, "plaintext"), P(Longint, In, "utf8"))                                          \
  X(94, UVO_ExportHostData, Built, Longint, P(Integer, In, "item"), P(Blob, Out, "data"))              \
  X(95, UVO_ImportHostData, Built, Longint, P(Blob, In, "data"), P(Integer, In, "item"))               \
  X(96, UVO_TLSInfo, Built, Longint, P(Longint, In, "stream"), P(Text, Out, "protocol"),               \
    P(Text, Out, "cipher"), P(Longint, Out, "bits"), P(Text, Out, "peerSubject"))               \
  X(97, UVO_TLSSetCertificate, Built, Longint, P(Longint, In, "stream"), P(Text, In, "certificate"),   \
    P(Text, In, "key"), P(Text, In, "password"), P(Text, In, "chain"))                          \
  X(98, UVO_TLSErrorText, Built, Longint, P(Longint, In, "stream"), P(Text, Out, "text"))              \
  X(99, UVO_EncryptBLOB, Built, Longint, P(Blob, InOut, "data"), P(Text, In, "key"),                   \
    P(Longint, In, "cipher"), P(Longint, In, "mode"), P(Text, In, "iv"), P(Longint, In, "utf8")) \
  X(100, UVO_DecryptBLOB, Built, Longint, P(Blob, InOut, "data"), P(Text, In, "key"),                  \
    P(Longint, In, "cipher"), P(Longint, In, "mode"), P(Text, In, "iv"), P(Longint, In, "utf8")) \
  X(103, UVO_TLSSetCiphers, Built, Longint, P(Longint, In, "stream"), P(Text, In, "ciphers"))          \
  X(104, UVO_TLSSetHostCertificate, Built, Longint, P(Longint, In, "id"), P(Text, In, "hostName"),     \
    P(Text, In, "certificate"), P(Text, In, "key"), P(Text, In, "password"),                    \
    P(Text, In, "chain"))                                                                       \
  X(105, UVO_TLSListHostCertificates, Built, Longint, P(NumberArray, Out, "ids"),                      \
    P(TextArray, Out, "hostNames"))                                                             \
  X(106, UVO_DatagramSendBLOB, Built, Longint, P(Longint, In, "stream"), P(Blob, In, "data"),          \
    P(Longint, In, "address"), P(Longint, In, "port"))                                          \
  X(107, UVO_DatagramReceiveBLOB, Built, Longint, P(Longint, In, "stream"), P(Blob, InOut, "data"),    \
    P(Longint, Out, "address"), P(Longint, Out, "port"), P(Longint, In, "unused"),              \
    P(Longint, In, "timeout")) \
  X(108, UVO_EncodeBase64BLOB, Built, Longint, P(Blob, InOut, "data"), P(Longint, In, "options"))      \
  X(109, UVO_DecodeBase64BLOB, Built, Longint, P(Blob, InOut, "data"), P(Longint, In, "options"),      \
    P(Longint, Out, "invalidAt"))                                                               \
  X(110, UVO_EncodeQuotedPrintableBLOB, Built, Longint, P(Blob, InOut, "data"),                        \
    P(Longint, In, "options"))                                                                  \
  X(111, UVO_DecodeQuotedPrintableBLOB, Built, Longint, P(Blob, InOut, "data"),                        \
    P(Longint, Out, "invalidAt")) \
  X(112, UVO_DigestOpenKeyed, Built, Longint, P(Longint, In, "algorithm"), P(Blob, In, "key")) \
  X(113, UVO_CompressBLOB, Built, Longint, P(Blob, InOut, "data"), P(Longint, In, "format"),           \
    P(Longint, In, "level"))                                                                    \
  X(114, UVO_DecompressBLOB, Built, Longint, P(Blob, InOut, "data"), P(Longint, In, "format"),         \
    P(Longint, In, "limit")) \
  X(115, UVO_FormatRFC3339Date, Built, Text, P(Longint, In, "seconds"), P(Longint, In, "utc"),         \
    P(Longint, In, "milliseconds"))                                                             \
  X(116, UVO_ParseRFC3339Date, Built, Longint, P(Text, In, "text"), P(Longint, Out, "milliseconds")) \
  X(117, UVO_StreamStartTLS, Built, Longint, P(Longint, In, "stream"), P(Longint, In, "flags"),        \
    P(Text, In, "hostName"), P(Longint, In, "certificateId"))                                   \
  X(118, UVO_TLSSetTrust, Built, Longint, P(Text, In, "authorityFile"), P(Text, In, "authorityFolder")) \
  X(119, UVO_TLSPinServerKey, Built, Longint, P(Longint, In, "stream"), P(Text, In, "sha256")) \
  X(120, UVO_StreamTextAddresses, Built, Longint, P(Longint, In, "stream"), P(Text, Out, "peerAddress"), \
    P(Longint, Out, "peerPort"), P(Text, Out, "localAddress"), P(Longint, Out, "localPort"))      \
  X(121, UVO_NameToAddresses, Built, Longint, P(Text, In, "name"), P(TextArray, Out, "addresses"),     \
    P(Longint, In, "family"))                                                                   \
  X(122, UVO_AddressTextToName, Built, Text, P(Text, In, "address"), P(Longint, In, "options"))       \
  X(123, UVO_StreamListenAt, Built, Longint, P(Text, In, "localAddress"), P(Longint, In, "port"),      \
    P(Longint, In, "bufferSize"), P(Longint, In, "flags"), P(Longint, In, "certificateId"))     \
  X(124, UVO_DatagramOpenAt, Built, Longint, P(Text, In, "localAddress"), P(Longint, In, "localPort")) \
  X(125, UVO_DatagramSendTextTo, Built, Longint, P(Longint, In, "stream"), P(Text, In, "text"),        \
    P(Text, In, "address"), P(Longint, In, "port"))                                             \
  X(126, UVO_DatagramReceiveTextFrom, Built, Longint, P(Longint, In, "stream"), P(Text, Out, "text"),  \
    P(Text, Out, "address"), P(Longint, Out, "port"), P(Longint, In, "timeout"))                \
  X(127, UVO_DatagramSendBLOBTo, Built, Longint, P(Longint, In, "stream"), P(Blob, In, "data"),        \
    P(Text, In, "address"), P(Longint, In, "port"))                                             \
  X(128, UVO_DatagramReceiveBLOBFrom, Built, Longint, P(Longint, In, "stream"), P(Blob, InOut, "data"), \
    P(Text, Out, "address"), P(Longint, Out, "port"), P(Longint, In, "timeout"))                \
  X(129, UVO_DigestCloseText, Built, Text, P(Longint, In, "context"), P(Longint, In, "form"))         \
  X(130, UVO_DigestCloseBLOB, Built, Longint, P(Longint, In, "context"), P(Blob, Out, "digest"))      \
  X(131, UVO_Digest, Built, Text, P(Longint, In, "algorithm"), P(Blob, In, "data"), P(Text, In, "text"), \
    P(Longint, In, "utf8"), P(Longint, In, "form"))                                             \
  X(132, UVO_DigestToBLOB, Built, Longint, P(Longint, In, "algorithm"), P(Blob, In, "data"),          \
    P(Text, In, "text"), P(Longint, In, "utf8"), P(Blob, Out, "digest"))                        \
  X(133, UVO_HMAC, Built, Text, P(Longint, In, "algorithm"), P(Blob, In, "key"), P(Blob, In, "data"),  \
    P(Text, In, "text"), P(Longint, In, "utf8"), P(Longint, In, "form"))                        \
  X(134, UVO_HMACToBLOB, Built, Longint, P(Longint, In, "algorithm"), P(Blob, In, "key"),             \
    P(Blob, In, "data"), P(Text, In, "text"), P(Longint, In, "utf8"), P(Blob, Out, "digest"))   \
  X(135, UVO_ConstantTimeEqualBLOB, Built, Longint, P(Blob, In, "a"), P(Blob, In, "b"))               \
  X(136, UVO_ConstantTimeEqualText, Built, Longint, P(Text, In, "a"), P(Text, In, "b"))                \
  X(137, UVO_DeriveKeyPBKDF2, Built, Longint, P(Longint, In, "algorithm"), P(Blob, In, "password"),   \
    P(Blob, In, "salt"), P(Longint, In, "iterations"), P(Longint, In, "length"), P(Blob, Out, "key")) \
  X(138, UVO_DeriveKeyHKDF, Built, Longint, P(Longint, In, "algorithm"), P(Longint, In, "mode"),      \
    P(Blob, In, "key"), P(Blob, In, "salt"), P(Blob, In, "info"), P(Longint, In, "length"),     \
    P(Blob, Out, "derived"))                                                                    \
  X(139, UVO_DeriveKeyScrypt, Built, Longint, P(Blob, In, "password"), P(Blob, In, "salt"),           \
    P(Longint, In, "n"), P(Longint, In, "r"), P(Longint, In, "p"), P(Longint, In, "length"),    \
    P(Blob, Out, "key"))                                                                        \
  X(140, UVO_PasswordHash, Built, Text, P(Text, In, "password"), P(Text, In, "scheme"),               \
    P(Longint, In, "cost"))                                                                     \
  X(141, UVO_PasswordCheck, Built, Longint, P(Text, In, "password"), P(Text, In, "hash"))             \
  X(142, UVO_RandomBytes, Built, Longint, P(Longint, In, "count"), P(Blob, Out, "bytes"))             \
  X(143, UVO_RandomToken, Built, Text, P(Longint, In, "byteCount"))                                   \
  X(144, UVO_UUID, Built, Text, P(Longint, In, "version")) \
  X(145, UVO_KeyLoad, Built, Longint, P(Blob, In, "data"), P(Text, In, "password"))                    \
  X(146, UVO_KeyLoadFile, Built, Longint, P(Text, In, "path"), P(Text, In, "password"))                \
  X(147, UVO_KeyGenerate, Built, Longint, P(Text, In, "type"), P(Longint, In, "bits"))                 \
  X(148, UVO_KeyExport, Built, Longint, P(Longint, In, "key"), P(Longint, In, "form"),                 \
    P(Blob, Out, "data"), P(Text, In, "password"))                                              \
  X(149, UVO_KeyInfo, Built, Longint, P(Longint, In, "key"), P(Text, Out, "type"),                     \
    P(Longint, Out, "bits"), P(Longint, Out, "private"))                                        \
  X(150, UVO_KeyFree, Built, Longint, P(Longint, In, "key"))                                           \
  X(151, UVO_SignBLOB, Built, Longint, P(Longint, In, "key"), P(Text, In, "algorithm"),                \
    P(Blob, In, "data"), P(Blob, Out, "signature"))                                             \
  X(152, UVO_VerifyBLOB, Built, Longint, P(Longint, In, "key"), P(Text, In, "algorithm"),              \
    P(Blob, In, "data"), P(Blob, In, "signature"))                                              \
  X(153, UVO_AEADEncryptBLOB, Built, Longint, P(Text, In, "algorithm"), P(Blob, In, "key"),            \
    P(Blob, In, "nonce"), P(Blob, In, "aad"), P(Blob, InOut, "data"), P(Blob, Out, "tag"))      \
  X(154, UVO_AEADDecryptBLOB, Built, Longint, P(Text, In, "algorithm"), P(Blob, In, "key"),            \
    P(Blob, In, "nonce"), P(Blob, In, "aad"), P(Blob, InOut, "data"), P(Blob, In, "tag"))       \
  X(155, UVO_KeyEncryptBLOB, Built, Longint, P(Longint, In, "key"), P(Text, In, "algorithm"),          \
    P(Blob, InOut, "data"))                                                                     \
  X(156, UVO_KeyDecryptBLOB, Built, Longint, P(Longint, In, "key"), P(Text, In, "algorithm"),          \
    P(Blob, InOut, "data")) \
  X(157, UVO_NameTimeout, Built, Longint, P(Longint, In, "milliseconds"), P(Longint, In, "attempts")) \
  X(158, UVO_NameServers, Built, Longint, P(Text, In, "servers"))                                    \
  X(159, UVO_NameErrorText, Built, Text, P(Longint, In, "error"))                                    \
  X(160, UVO_NameToMX, Built, Longint, P(Text, In, "name"), P(LongintArray, Out, "preferences"),      \
    P(TextArray, Out, "hosts"), P(Text, Out, "error"))                                          \
  X(161, UVO_NameToTXT, Built, Longint, P(Text, In, "name"), P(TextArray, Out, "texts"),              \
    P(Text, Out, "error"))                                                                      \
  X(162, UVO_NameToSRV, Built, Longint, P(Text, In, "name"), P(LongintArray, Out, "priorities"),      \
    P(LongintArray, Out, "weights"), P(LongintArray, Out, "ports"), P(TextArray, Out, "targets"), \
    P(Text, Out, "error"))                                                                      \
  X(163, UVO_NameToRecords, Built, Longint, P(Text, In, "name"), P(Longint, In, "type"),              \
    P(Blob, InOut, "answer"), P(Text, Out, "error")) \
  X(164, UVO_TLSOfferSession, Built, Longint, P(Longint, In, "stream"), P(Longint, In, "fromStream")) \
  X(165, UVO_TLSSetSessionCache, Built, Longint, P(Longint, In, "enabled"))                            \
  X(166, UVO_TLSSessionReused, Built, Longint, P(Longint, In, "stream")) \
  X(167, UVO_TLSPeerCertificate, Built, Longint, P(Longint, In, "stream"), P(TextArray, Out, "names"),  \
    P(TextArray, Out, "values"))                                                                \
  X(168, UVO_CertificateInfo, Built, Longint, P(Blob, In, "data"), P(Text, In, "path"),              \
    P(TextArray, Out, "names"), P(TextArray, Out, "values")) \
  X(169, UVO_TLSSetALPN, Built, Longint, P(Longint, In, "stream"), P(Text, In, "protocols"))          \
  X(170, UVO_TLSSelectedALPN, Built, Longint, P(Longint, In, "stream"), P(Text, Out, "protocol")) \
  X(171, UVO_TLSKeyLog, Built, Longint, P(Text, In, "path")) \
  X(172, UVO_TLSSetPKCS12, Built, Longint, P(Longint, In, "stream"), P(Blob, In, "data"),             \
    P(Text, In, "path"), P(Text, In, "password"))                                               \
  X(173, UVO_TLSSetCertificateBLOB, Built, Longint, P(Longint, In, "stream"), P(Blob, In, "certificate"), \
    P(Blob, In, "key"), P(Text, In, "password"), P(Blob, In, "chain"))
