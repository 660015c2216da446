// The command table: every command UVO answers, with its number, its name,
// its result type and each parameter's host type, direction and name.
//
// This list is the single source of truth. It is expanded into the dispatch
// table (command_table.cpp), into the handler declarations (commands.h) and,
// by uvo-describe at build time, into UVO.json, the description file from
// which a host learns the command names and signatures.
//
// X(number, name, result, parameters...) with each parameter written
// P(type, direction, "name").
#pragma once

#define UVO_COMMAND_LIST(X, P)                                                                   \
  X(2, UVO_StreamConnect, Longint, P(Text, In, "host"), P(Integer, In, "remotePort"),           \
    P(Longint, In, "bufferSize"), P(Longint, In, "flags"), P(Longint, In, "unused"),            \
    P(Integer, In, "localPort"), P(Longint, In, "localAddress"))                                 \
  X(3, UVO_StreamListen, Longint, P(Longint, In, "unused1"), P(Longint, In, "unused2"),         \
    P(Integer, In, "localPort"), P(Longint, In, "bufferSize"), P(Longint, In, "flags"),         \
    P(Longint, In, "unused6"), P(Longint, In, "localAddress"), P(Longint, In, "certificateId"))  \
  X(4, UVO_StreamClose, Longint, P(Longint, In, "stream"))                                      \
  X(5, UVO_StreamRelease, Longint, P(Longint, In, "stream"), P(Longint, In, "mode"))            \
  X(6, UVO_StreamStatus, Longint, P(Longint, In, "stream"), P(Longint, In, "item"))             \
  X(7, UVO_StreamSendText, Longint, P(Longint, In, "stream"), P(Text, In, "text"),              \
    P(Integer, In, "buffering"), P(Longint, In, "flags"))                                       \
  X(8, UVO_StreamReceiveText, Longint, P(Longint, In, "stream"), P(Text, InOut, "text"),        \
    P(Longint, In, "count"), P(Longint, In, "flags"), P(Longint, In, "mode"),                   \
    P(Text, In, "terminator"), P(Longint, In, "timeoutTicks"))                                  \
  X(9, UVO_StreamBytesAvailable, Longint, P(Longint, In, "stream"))                             \
  X(10, UVO_StreamAddresses, Longint, P(Longint, In, "stream"), P(Longint, Out, "peerAddress"), \
    P(Integer, Out, "peerPort"), P(Integer, Out, "localPort"), P(Longint, Out, "reserved"),     \
    P(Longint, Out, "localAddress"))                                                            \
  X(11, UVO_StreamWaitState, Longint, P(Longint, In, "stream"), P(Longint, In, "state"),        \
    P(Longint, In, "timeoutSeconds"))                                                           \
  X(12, UVO_StreamSendFile, Longint, P(Longint, In, "stream"), P(Text, In, "path"),             \
    P(Longint, In, "flags"), P(Longint, In, "chunkSize"), P(Longint, In, "first"),              \
    P(Longint, In, "last"))                                                                     \
  X(13, UVO_StreamReceiveFile, Longint, P(Longint, In, "stream"), P(Text, In, "path"),          \
    P(Longint, In, "flags"), P(Longint, In, "mode"), P(Longint, In, "timeoutSeconds"),          \
    P(Longint, In, "count"))                                                                    \
  X(14, UVO_LocalHostInfo, Longint, P(Longint, Out, "address"), P(Longint, Out, "five"),        \
    P(Longint, Out, "minusOne"), P(Longint, Out, "constant"))                                   \
  X(15, UVO_AddressToName, Text, P(Longint, In, "address"), P(Longint, In, "options"))          \
  X(16, UVO_NameToAddress, Longint, P(Text, In, "name"))                                        \
  X(17, UVO_EncodeMacBinaryFile, Longint, P(Text, In, "source"), P(Text, In, "destination"))    \
  X(18, UVO_DecodeMacBinaryFile, Longint, P(Text, In, "source"), P(Text, In, "destination"))    \
  X(19, UVO_EncodeBinHexFile, Longint, P(Text, In, "source"), P(Text, In, "destination"))       \
  X(20, UVO_DecodeBinHexFile, Longint, P(Text, In, "source"), P(Text, In, "destination"))       \
  X(28, UVO_EncodeHTMLEntities, Text, P(Text, In, "text"), P(Longint, In, "mode"))              \
  X(29, UVO_DecodeHTMLEntities, Text, P(Text, In, "text"), P(Longint, In, "mode"))              \
  X(30, UVO_EncodeURL, Text, P(Text, In, "text"), P(Longint, In, "mode"))                       \
  X(31, UVO_DecodeURL, Text, P(Text, In, "text"), P(Longint, In, "options"))                    \
  X(36, UVO_TextQueueLength, Longint, P(Longint, In, "key"))                                    \
  X(37, UVO_TextQueuePush, None, P(Longint, In, "key"), P(Text, In, "text"))                    \
  X(38, UVO_TextQueuePop, Text, P(Longint, In, "key"), P(Longint, In, "keep"))                  \
  X(39, UVO_TextQueueDelete, None, P(Longint, In, "key"))                                       \
  X(40, UVO_StreamSendPicture, Longint, P(Longint, In, "stream"), P(Picture, In, "picture"),    \
    P(Longint, In, "first"), P(Longint, In, "last"))                                            \
  X(41, UVO_DatagramOpen, Longint, P(Longint, In, "localPort"))                                 \
  X(42, UVO_DatagramClose, Longint, P(Longint, In, "stream"))                                   \
  X(43, UVO_DatagramSendText, Longint, P(Longint, In, "stream"), P(Text, In, "text"),           \
    P(Longint, In, "address"), P(Longint, In, "port"))                                          \
  X(44, UVO_DatagramReceiveText, Longint, P(Longint, In, "stream"), P(Text, Out, "text"),       \
    P(Longint, Out, "address"), P(Longint, Out, "port"), P(Longint, In, "unused"),              \
    P(Longint, In, "timeout"))                                                                  \
  X(45, UVO_DatagramMaxSize, Longint)                                                           \
  X(47, UVO_PictureInfo, Longint, P(Picture, In, "picture"), P(Longint, Out, "zero1"),          \
    P(Longint, Out, "zero2"), P(Longint, Out, "height"), P(Longint, Out, "width"),              \
    P(Longint, Out, "format"))                                                                  \
  X(48, UVO_FormatInternetDate, Text, P(Longint, In, "seconds"), P(Longint, In, "utc"),         \
    P(Longint, In, "zoneName"))                                                                 \
  X(49, UVO_DateTimeToSeconds, Longint, P(Date, In, "date"), P(Time, In, "time"),               \
    P(Longint, In, "local"))                                                                    \
  X(50, UVO_ParseInternetDate, Longint, P(Text, In, "text"))                                    \
  X(51, UVO_SecondsToDateTime, None, P(Longint, In, "seconds"), P(Date, Out, "date"),           \
    P(Time, Out, "time"), P(Longint, In, "utc"))                                                \
  X(52, UVO_StreamAt, Longint, P(Longint, In, "n"))                                             \
  X(53, UVO_EncodeBase64, Text, P(Text, In, "text"), P(Longint, In, "options"))                 \
  X(54, UVO_DecodeBase64, Text, P(Text, In, "text"))                                            \
  X(55, UVO_EncodeQuotedPrintable, Text, P(Text, In, "text"), P(Longint, In, "options"))        \
  X(56, UVO_DecodeQuotedPrintable, Text, P(Text, In, "text"))                                   \
  X(57, UVO_NetStatistics, Longint, P(Longint, In, "code"))                                     \
  X(58, UVO_StreamSelect, Longint, P(LongintArray, In, "streams"),                              \
    P(LongintArray, InOut, "states"), P(Longint, In, "readyState"))                             \
  X(60, UVO_WritePictureFile, Longint, P(Picture, In, "picture"), P(Text, In, "path"),          \
    P(Longint, In, "start"), P(Longint, In, "end"), P(Longint, In, "header"))                   \
  X(61, UVO_ReadPictureFile, Picture, P(Text, In, "path"), P(Longint, In, "start"),             \
    P(Longint, In, "end"), P(Longint, In, "skipHeader"))                                        \
  X(62, UVO_DigestOpen, Longint, P(Longint, In, "algorithm"))                                   \
  X(63, UVO_DigestAddText, None, P(Longint, In, "context"), P(Text, In, "text"),                \
    P(Longint, In, "utf8"))                                                                     \
  X(64, UVO_DigestClose, Text, P(Longint, In, "context"), P(Longint, In, "produce"))            \
  X(66, UVO_EncodeUU, Text, P(Text, In, "text"))                                                \
  X(67, UVO_DecodeUU, Text, P(Text, In, "text"))                                                \
  X(72, UVO_HostCommandValue, Longint, P(Text, In, "text"))                                     \
  X(73, UVO_StreamPushBackText, Longint, P(Longint, In, "stream"), P(Text, In, "text"),         \
    P(Longint, In, "inFront"), P(Longint, In, "flags"))                                         \
  X(74, UVO_StreamSendBLOB, Longint, P(Longint, In, "stream"), P(Blob, In, "data"),             \
    P(Longint, In, "ignored"), P(Longint, In, "flags"), P(Longint, In, "first"),                \
    P(Longint, In, "last"))                                                                     \
  X(75, UVO_StreamReceiveBLOB, Longint, P(Longint, In, "stream"), P(Blob, InOut, "data"),       \
    P(Longint, In, "count"), P(Longint, In, "flags"), P(Longint, In, "mode"),                   \
    P(Text, In, "terminator"), P(Longint, In, "timeoutTicks"))                                  \
  X(76, UVO_PictureToBLOB, Blob, P(Picture, In, "picture"))                                     \
  X(77, UVO_BLOBToPicture, Picture, P(Blob, InOut, "data"), P(Boolean, In, "empty"))            \
  X(80, UVO_Rot13Text, Text, P(Text, In, "text"))                                               \
  X(81, UVO_Rot13BLOB, None, P(Blob, InOut, "data"))                                            \
  X(82, UVO_DigestAddBLOB, None, P(Longint, In, "context"), P(Blob, In, "data"))                \
  X(85, UVO_StreamSendTimeout, Longint, P(Longint, In, "stream"), P(Longint, In, "seconds"))    \
  X(88, UVO_BLOBFind, Longint, P(Blob, In, "data"), P(Longint, In, "start"),                    \
    P(Text, In, "find"), P(Longint, InOut, "count"), P(Longint, In, "utf8"))                    \
  X(89, UVO_BLOBReplace, Longint, P(Blob, InOut, "data"), P(Longint, In, "start"),              \
    P(Text, In, "find"), P(Text, In, "replacement"), P(Longint, InOut, "count"),                \
    P(Longint, In, "utf8"))                                                                     \
  X(90, UVO_CompressFile, Longint, P(Text, In, "source"), P(Text, In, "destination"),           \
    P(Longint, In, "level"))                                                                    \
  X(91, UVO_DecompressFile, Longint, P(Text, In, "source"), P(Text, In, "destination"))         \
  X(92, UVO_EncryptText, Longint, P(Text, In, "plaintext"), P(Text, In, "key"),                 \
    P(Longint, In, "cipher"), P(Longint, In, "mode"), P(Text, In, "iv"),                        \
    P(Blob, Out, "ciphertext"), P(Longint, In, "utf8"))                                         \
  X(93, UVO_DecryptToText, Longint, P(Blob, InOut, "ciphertext"), P(Text, In, "key"),           \
    P(Longint, In, "cipher"), P(Longint, In, "mode"), P(Text, In, "iv"),                        \
    P(Text, Out, "plaintext"), P(Longint, In, "utf8"))                                          \
  X(94, UVO_ExportHostData, Longint, P(Integer, In, "item"), P(Blob, Out, "data"))              \
  X(95, UVO_ImportHostData, Longint, P(Blob, In, "data"), P(Integer, In, "item"))               \
  X(96, UVO_TLSInfo, Longint, P(Longint, In, "stream"), P(Text, Out, "protocol"),               \
    P(Text, Out, "cipher"), P(Longint, Out, "bits"), P(Text, Out, "peerSubject"))               \
  X(97, UVO_TLSSetCertificate, Longint, P(Longint, In, "stream"), P(Text, In, "certificate"),   \
    P(Text, In, "key"), P(Text, In, "password"), P(Text, In, "chain"))                          \
  X(98, UVO_TLSErrorText, Longint, P(Longint, In, "stream"), P(Text, Out, "text"))              \
  X(99, UVO_EncryptBLOB, Longint, P(Blob, InOut, "data"), P(Text, In, "key"),                   \
    P(Longint, In, "cipher"), P(Longint, In, "mode"), P(Text, In, "iv"), P(Longint, In, "utf8")) \
  X(100, UVO_DecryptBLOB, Longint, P(Blob, InOut, "data"), P(Text, In, "key"),                  \
    P(Longint, In, "cipher"), P(Longint, In, "mode"), P(Text, In, "iv"), P(Longint, In, "utf8")) \
  X(103, UVO_TLSSetCiphers, Longint, P(Longint, In, "stream"), P(Text, In, "ciphers"))          \
  X(104, UVO_TLSSetHostCertificate, Longint, P(Longint, In, "id"), P(Text, In, "hostName"),     \
    P(Text, In, "certificate"), P(Text, In, "key"), P(Text, In, "password"),                    \
    P(Text, In, "chain"))                                                                       \
  X(105, UVO_TLSListHostCertificates, Longint, P(NumberArray, Out, "ids"),                      \
    P(TextArray, Out, "hostNames"))                                                             \
  X(106, UVO_DatagramSendBLOB, Longint, P(Longint, In, "stream"), P(Blob, In, "data"),          \
    P(Longint, In, "address"), P(Longint, In, "port"))                                          \
  X(107, UVO_DatagramReceiveBLOB, Longint, P(Longint, In, "stream"), P(Blob, InOut, "data"),    \
    P(Longint, Out, "address"), P(Longint, Out, "port"), P(Longint, In, "unused"),              \
    P(Longint, In, "timeout"))
