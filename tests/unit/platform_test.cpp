// The platform layer as every platform has it: its table of system calls
// made to fail with the system's own errors, the error numbers commands see
// for them, and files by UTF-16 name. Written against the platform layer,
// the standard library and the host stand-in only (no operating-system
// header), so that the same cases run on Linux and, built for Windows, under
// Wine, where the failures are Windows Sockets and Windows errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "codecs/binhex.h"
#include "codecs/compression.h"
#include "codecs/macbinary.h"
#include "host/commands.h"
#include "host/marshal.h"
#include "net/network.h"
#include "net/socket_engine.h"
#include "net/stream_io.h"
#include "net/stream_send.h"
#include "net/stream_table.h"
#include "platform/endpoint.h"
#include "platform/files.h"
#include "platform/socket.h"
#include "platform/system_calls.h"
#include "support/host_fixture.h"
#include "support/test_system.h"

namespace uvo::test {
namespace {

namespace fs = std::filesystem;
using platform::SystemCall;
using platform::SystemFailure;

// --- Sockets, made with the platform layer itself ---

// A listening socket on 127.0.0.1 and its port.
struct Listener {
  platform::Socket socket;
  std::uint16_t port = 0;
  Listener() {
    socket = platform::Socket(platform::OpenTcpSocket(platform::Family::IPv4));
    platform::Endpoint local = platform::IPv4Endpoint(platform::HostToNetwork32(0x7F000001), 0);
    if (!socket || !platform::BindEndpoint(socket.get(), local) || !platform::Listen(socket.get(), 8) ||
        !platform::LocalEndpoint(socket.get(), local)) {
      return;
    }
    port = local.port;
  }
  // The next connection, waited for up to two seconds.
  platform::Socket Accept() {
    for (int i = 0; i < 2000; ++i) {
      platform::Socket accepted(platform::Accept(socket.get()));
      if (accepted) return accepted;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return {};
  }
};

// Bytes sent on a platform socket, all of them.
bool SendAll(const platform::Socket& socket, std::string_view bytes) {
  while (!bytes.empty()) {
    const std::int64_t n = platform::Send(socket.get(), bytes.data(), static_cast<std::int64_t>(bytes.size()));
    if (n < 0 && platform::LastSocketError() != platform::kErrWouldBlock) return false;
    if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

class PlatformNetTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    net::ResetNetworkState();  // starts the system's sockets where they need it
  }
  void TearDown() override {
    platform::ClearSystemCallFailures();
    peers_.clear();
    net::ShutdownNetwork();
    HostTest::TearDown();
  }

  static std::int32_t PollUntil(net::StreamRecord* record, std::int32_t wanted) {
    std::int32_t state = net::PollStream(record, 0);
    for (int i = 0; i < 2000 && state < wanted; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      state = net::PollStream(record, 0);
    }
    return state;
  }

  // A UVO client stream connected to a platform socket (the peer), in the table.
  net::StreamRecord* ConnectedPair(platform::Socket** peer) {
    Listener listener;
    EXPECT_NE(listener.port, 0);
    net::StreamRecord* record = net::OpenClientStream("127.0.0.1", listener.port, 0, 0, 0, 0);
    EXPECT_NE(record, nullptr);
    if (record == nullptr) return nullptr;
    EXPECT_GT(net::InsertStream(record), 0);
    peers_.push_back(listener.Accept());
    *peer = &peers_.back();
    EXPECT_TRUE(**peer);
    EXPECT_EQ(PollUntil(record, net::kConnected), net::kConnected);
    return record;
  }

  // Waits until the stream's socket holds `count` bytes.
  static bool WaitForBytes(net::StreamRecord* record, std::int64_t count) {
    for (int i = 0; i < 2000; ++i) {
      if (platform::ReadableBytes(record->Socket()) >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  std::vector<platform::Socket> peers_;
};

// A reset met by a receive or by a send aborts the stream (state 20), with
// 108 as the last socket error.
TEST_F(PlatformNetTest, AResetAbortsTheStreamWhicheverCallMeetsIt) {
  for (const SystemCall call : {SystemCall::kReceive, SystemCall::kSend}) {
    platform::Socket* peer = nullptr;
    net::StreamRecord* record = ConnectedPair(&peer);
    ASSERT_NE(record, nullptr);
    ASSERT_TRUE(SendAll(*peer, "unread"));
    ASSERT_TRUE(WaitForBytes(record, 6));
    platform::FailSystemCall(call, 1, SystemFailure::kConnectionReset);
    if (call == SystemCall::kReceive) {
      abi::HostHandle handle = nullptr;
      EXPECT_EQ(net::RawReceive(record, &handle, 0), -1);
      host::HostDisposeHandle(handle);
    } else {
      EXPECT_EQ(net::RawSend(record, "data", 4, false), -1);
    }
    EXPECT_EQ(platform::SystemCallFailures(call) > 0, true);
    EXPECT_EQ(record->State(), net::kAborted) << platform::SystemCallName(call);
    EXPECT_EQ(platform::LastSocketError(), platform::kErrConnectionReset) << platform::SystemCallName(call);
    platform::ClearSystemCallFailures();
  }
}

// A reset met by a send after the peer's end is a broken pipe: the stream
// goes back to 0 with 32 as the last socket error, as Linux reports a reset
// in CLOSE_WAIT and as Windows, which reports the reset itself, gives too.
TEST_F(PlatformNetTest, AResetAfterThePeersEndIsABrokenPipe) {
  platform::Socket* peer = nullptr;
  net::StreamRecord* record = ConnectedPair(&peer);
  ASSERT_NE(record, nullptr);
  peer->Close();
  ASSERT_EQ(PollUntil(record, net::kClosedByPeer), net::kClosedByPeer);
  platform::FailSystemCall(SystemCall::kSend, 1, SystemFailure::kConnectionReset);
  EXPECT_EQ(net::RawSend(record, "data", 4, false), -1);
  EXPECT_GT(platform::SystemCallFailures(SystemCall::kSend), 0u);
  EXPECT_EQ(record->State(), net::kNotConnected);
  EXPECT_EQ(platform::LastSocketError(), platform::kErrBrokenPipe);
  platform::ClearSystemCallFailures();
}

// A connect to a port nobody listens on is refused: 107 from the pending
// error, and the stream goes back to 0.
TEST_F(PlatformNetTest, ARefusedConnectGives107AndState0) {
  std::uint16_t port = 0;
  {
    Listener closed;  // a port just free
    port = closed.port;
  }
  ASSERT_NE(port, 0);
  platform::Socket socket(platform::OpenTcpSocket(platform::Family::IPv4));
  ASSERT_TRUE(platform::SetNonBlocking(socket.get()));
  const bool connected =
      platform::ConnectEndpoint(socket.get(), platform::IPv4Endpoint(platform::HostToNetwork32(0x7F000001), port));
  ASSERT_FALSE(connected);
  int error = platform::LastSocketError();
  if (error == platform::kErrInProgress || error == platform::kErrWouldBlock) {
    bool finished = false;
    for (int i = 0; i < 3000 && !finished; ++i) {
      finished = platform::IsWritable(socket.get());
      if (!finished) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(finished) << "a refused connect finishes";
    ASSERT_TRUE(platform::PendingError(socket.get(), error));
  }
  EXPECT_EQ(error, platform::kErrConnectionRefused);

  net::StreamRecord* record = net::OpenClientStream("127.0.0.1", port, 0, 0, 0, 0);
  if (record != nullptr) {  // refused at once: no stream at all
    ASSERT_GT(net::InsertStream(record), 0);
    std::int32_t state = net::PollStream(record, 0);
    for (int i = 0; i < 2000 && state == net::kConnecting; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      state = net::PollStream(record, 0);
    }
    EXPECT_EQ(state, net::kNotConnected);
  }
}

// A command of two Longint arguments (or one), as the dispatcher calls it.
std::int32_t StreamCommand(void (*command)(CommandCall&), std::int32_t stream, std::int32_t item = 0) {
  void* parameters[] = {&stream, &item};
  std::int64_t result = 0;
  CommandCall call(parameters, &result);
  command(call);
  return static_cast<std::int32_t>(result);
}

// The bytes a receive could take now are the socket's count (FIONREAD)
// plus what the stream holds back, as UVO_StreamBytesAvailable reports
// them; UVO_StreamStatus item 23 counts what was taken from the socket.
TEST_F(PlatformNetTest, BytesAvailableCountsWhatTheSocketHolds) {
  platform::Socket* peer = nullptr;
  net::StreamRecord* record = ConnectedPair(&peer);
  ASSERT_NE(record, nullptr);
  const std::int32_t stream = net::NthOpenStream(1);
  ASSERT_GT(stream, 0);
  EXPECT_EQ(net::BytesAvailable(record), 0);
  EXPECT_EQ(StreamCommand(commands::UVO_StreamBytesAvailable, stream), 0);
  std::int64_t sent = 0;
  for (const std::size_t size : {1u, 1000u, 30000u}) {
    ASSERT_TRUE(SendAll(*peer, std::string(size, 'b')));
    sent += static_cast<std::int64_t>(size);
    ASSERT_TRUE(WaitForBytes(record, sent));
    EXPECT_EQ(platform::ReadableBytes(record->Socket()), sent);
    EXPECT_EQ(net::BytesAvailable(record), sent);
    EXPECT_EQ(StreamCommand(commands::UVO_StreamBytesAvailable, stream), sent);
    EXPECT_EQ(StreamCommand(commands::UVO_StreamStatus, stream, 23), 0) << "counted, not taken";
  }
  abi::HostHandle handle = nullptr;
  const std::int32_t got = net::RawReceive(record, &handle, 600);
  host::HostDisposeHandle(handle);
  EXPECT_EQ(got, 600);
  EXPECT_EQ(net::BytesAvailable(record), sent - 600);
  EXPECT_EQ(StreamCommand(commands::UVO_StreamBytesAvailable, stream), sent - 600);
  const std::int32_t fromWire = StreamCommand(commands::UVO_StreamStatus, stream, 23);
  EXPECT_GE(fromWire, 600);
  EXPECT_EQ(fromWire, record->WireBytesReceived());
  EXPECT_EQ(platform::ReadableBytes(record->Socket()), sent - fromWire) << "the socket holds the rest";
  EXPECT_EQ(StreamCommand(commands::UVO_StreamStatus, stream, 0), net::kConnected);
}

// --- Files ---

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Random(std::size_t n, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(n, '\0');
  for (auto& b : bytes) b = static_cast<char>(random() & 0xFF);
  return bytes;
}

class PlatformFileTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    std::random_device seed;
    folder_ = fs::temp_directory_path() / ("uvo-platform-" + std::to_string(seed()));
    fs::create_directories(folder_);
  }
  void TearDown() override {
    platform::ClearSystemCallFailures();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
    HostTest::TearDown();
  }
  // A path in the folder, as the host writes it, with "/" or the system's
  // separator before the name.
  std::u16string Path(std::u16string_view name, char16_t separator = u'/') const {
    std::u16string path = folder_.u16string();
    path += separator;
    path += name;
    return path;
  }
  fs::path Native(std::u16string_view name) const { return folder_ / fs::path(std::u16string(name)); }
  std::int64_t Run(std::string_view command, std::u16string_view source, std::u16string_view destination) {
    return CallNoLeak(command, {Value::Utf16Text(Units(source)), Value::Utf16Text(Units(destination)), Value::Int(6)})
        .result.integer;
  }
  static std::string Units(std::u16string_view text) {
    return std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2);
  }
  std::vector<std::u16string> Names() const {
    std::vector<std::u16string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) names.push_back(entry.path().filename().u16string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path folder_;
};

// "/" in a host path becomes the system's separator; nothing else changes.
TEST_F(PlatformFileTest, NormalisePathGivesTheSystemsSeparator) {
  const char16_t s = platform::DirectorySeparator();
  EXPECT_EQ(NormalisePath(u"a/b/./c/../d.txt"), std::u16string(u"a") + s + u"b" + s + u"." + s + u"c" + s + u".." +
                                                    s + u"d.txt");
  EXPECT_EQ(NormalisePath(u"plain"), u"plain");
  EXPECT_EQ(NormalisePath(u""), u"");
}

// Names beyond ASCII (a Latin letter, CJK, a character outside the BMP)
// go through every file command, with either separator: the codecs' file
// commands, the picture files, a file sent and received on a stream, a key
// file.
TEST_F(PlatformFileTest, NonAsciiNamesWorkForEveryFileCommandWithEitherSeparator) {
  const std::string data = Random(50000, 7);
  const std::u16string names[] = {u"\u00e9t\u00e9", u"\u6f22\u5b57", u"\U0001F600"};
  WriteAll(Native(names[0]), data);
  const std::pair<const char*, const char*> pairs[] = {
      {"UVO_EncodeMacBinaryFile", "UVO_DecodeMacBinaryFile"},
      {"UVO_EncodeBinHexFile", "UVO_DecodeBinHexFile"},
      {"UVO_CompressFile", "UVO_DecompressFile"},
  };
  for (const char16_t separator : {u'/', platform::DirectorySeparator()}) {
    for (const auto& [encode, decode] : pairs) {
      const std::u16string out = names[2] + u".out";
      ASSERT_EQ(Run(encode, Path(names[0], separator), Path(names[1], separator)), 0) << encode;
      ASSERT_EQ(Run(decode, Path(names[1], separator), Path(out, separator)), 0) << decode;
      EXPECT_EQ(ReadAll(Native(out)), data) << decode;
    }
    // Picture files: written and read back by name.
    const std::string gif = std::string("GIF89a\x01\0\x01\0", 10) + std::string("\0\0\0;", 4);
    const std::u16string picture = names[1] + u"\U0001F600.gif";
    EXPECT_EQ(CallNoLeak("UVO_WritePictureFile", {Value::Picture(sim::Host::PictureFromBytes(gif)),
                                                  Value::Utf16Text(Units(Path(picture, separator))), Value::Int(0),
                                                  Value::Int(0), Value::Int(0)})
                  .result.integer,
              0);
    EXPECT_EQ(ReadAll(Native(picture)), gif);
    const auto read = CallNoLeak("UVO_ReadPictureFile", {Value::Utf16Text(Units(Path(picture, separator))),
                                                         Value::Int(0), Value::Int(0), Value::Int(0)});
    ASSERT_EQ(read.result.kind, Value::Kind::Picture);
    ASSERT_FALSE(read.result.picture.empty());
    EXPECT_EQ(read.result.picture[0].data, gif);

    // A file sent on a stream and received into another file, both of the
    // loaded plug-in (a connected pair of its own streams).
    const std::int64_t listener =
        CallNoLeak("UVO_StreamListen", {Value::Int(0), Value::Int(0), Value::Int(0), Value::Int(0), Value::Int(0),
                                        Value::Int(0), Value::Int(0x7F000001), Value::Int(0)})
            .result.integer;
    ASSERT_GT(listener, 0);
    const std::int64_t port = Call("UVO_StreamAddresses", {Value::Int(listener)}).outputs.at(2).integer & 0xFFFF;
    const std::int64_t client = Call("UVO_StreamConnect", {Value::Text("127.0.0.1"), Value::Int(port), Value::Int(0),
                                                           Value::Int(0), Value::Int(0), Value::Int(0), Value::Int(0)})
                                    .result.integer;
    ASSERT_EQ(Call("UVO_StreamWaitState", {Value::Int(client), Value::Int(8), Value::Int(5)}).result.integer, 8);
    ASSERT_EQ(Call("UVO_StreamWaitState", {Value::Int(listener), Value::Int(8), Value::Int(5)}).result.integer, 8);
    EXPECT_EQ(Call("UVO_StreamSendFile", {Value::Int(client), Value::Utf16Text(Units(Path(names[0], separator))),
                                          Value::Int(0), Value::Int(0), Value::Int(0), Value::Int(0)})
                  .result.integer,
              0);
    const std::u16string received = names[1] + u".recv";
    EXPECT_EQ(Call("UVO_StreamReceiveFile", {Value::Int(listener), Value::Utf16Text(Units(Path(received, separator))),
                                             Value::Int(0), Value::Int(0), Value::Int(10),
                                             Value::Int(static_cast<std::int64_t>(data.size()))})
                  .result.integer,
              0);
    EXPECT_EQ(ReadAll(Native(received)), data);
    EXPECT_EQ(Call("UVO_StreamRelease", {Value::Int(client), Value::Int(0)}).result.integer, 0);

    // A key file, written by name and loaded back.
    const std::int64_t key = Call("UVO_KeyGenerate", {Value::Text("P-256"), Value::Int(0)}).result.integer;
    ASSERT_GT(key, 0);
    const auto exported = Call("UVO_KeyExport", {Value::Int(key), Value::Int(1), Value::Blob(""), Value::Text("")});
    ASSERT_EQ(exported.result.integer, 0);
    const std::u16string keyFile = names[2] + u".pem";
    WriteAll(Native(keyFile), exported.outputs.at(0).bytes);
    const std::int64_t loaded =
        Call("UVO_KeyLoadFile", {Value::Utf16Text(Units(Path(keyFile, separator))), Value::Text("")}).result.integer;
    EXPECT_GT(loaded, 0);
    EXPECT_EQ(Call("UVO_KeyLoadFile", {Value::Utf16Text(Units(Path(names[1] + u".missing", separator))), Value::Text("")})
                  .result.integer,
              -8);
    Call("UVO_KeyFree", {Value::Int(loaded)});
    Call("UVO_KeyFree", {Value::Int(key)});
  }
}

// A file of 2 GB or more is refused with 27 by the commands that read it
// whole before anything of it is read (a sparse file: it takes no disk
// space); one byte less is opened.
TEST_F(PlatformFileTest, InputsOf2GBGive27) {
  const fs::path huge = Native(u"huge");
  WriteAll(huge, "");
  std::error_code error;
  fs::resize_file(huge, std::uintmax_t{1} << 31, error);
  if (error) GTEST_SKIP() << "no sparse file of 2 GB here: " << error.message();
  std::int64_t size = 0;
  ASSERT_EQ(platform::FileSize(Path(u"huge"), &size), 0);
  EXPECT_EQ(size, std::int64_t{1} << 31) << "64-bit sizes";
  for (const char* command : {"UVO_EncodeMacBinaryFile", "UVO_EncodeBinHexFile", "UVO_DecodeBinHexFile"}) {
    EXPECT_EQ(Run(command, Path(u"huge"), Path(u"out")), 27) << command;
    EXPECT_FALSE(fs::exists(Native(u"out"))) << command;
  }
  fs::resize_file(huge, (std::uintmax_t{1} << 31) - 1);
  EXPECT_EQ(Run("UVO_DecodeBinHexFile", Path(u"huge"), Path(u"out")), -13) << "opened and read";
  EXPECT_FALSE(fs::exists(Native(u"out")));
  fs::remove(huge);
}

// A full disk, a failed open or a refused move of the finished file: the
// command gives the C library's number, the old output keeps its bytes and
// no new file is left beside it.
TEST_F(PlatformFileTest, AFailedWriteOrMoveLeavesTheOutputAsItWas) {
  const std::string data = Random(100000, 9);
  WriteAll(Native(u"in"), data);
  WriteAll(Native(u"out"), "old output");
  struct Case {
    SystemCall call;
    SystemFailure failure;
    std::uint32_t nth;
    int number;
  } cases[] = {
      {SystemCall::kFileWrite, SystemFailure::kDiskFull, 1, 28},    // ENOSPC
      {SystemCall::kFileWrite, SystemFailure::kDiskFull, 3, 28},    // part of it written
      {SystemCall::kFileRename, SystemFailure::kAccessDenied, 1, 13},  // EACCES
      {SystemCall::kFileRead, SystemFailure::kInputOutput, 2, 5},   // EIO
      {SystemCall::kFileOpen, SystemFailure::kTooManyOpen, 2, 24},  // EMFILE: the new file
  };
  using Encoder = int (*)(std::u16string_view, std::u16string_view);
  const std::pair<const char*, Encoder> encoders[] = {{"BinHex", codecs::EncodeBinHexFile},
                                                      {"MacBinary", codecs::EncodeMacBinaryFile}};
  for (const auto& [name, encode] : encoders) {
    for (const Case& c : cases) {
      const std::uint64_t failed = platform::SystemCallFailures(c.call);
      platform::FailSystemCall(c.call, c.nth, c.failure, c.nth == 1 ? 1 : 0);
      EXPECT_EQ(encode(Path(u"in"), Path(u"out")), c.number) << name << " " << platform::SystemCallName(c.call);
      platform::ClearSystemCallFailures();
      EXPECT_GT(platform::SystemCallFailures(c.call), failed) << "the armed call was made";
      EXPECT_EQ(ReadAll(Native(u"out")), "old output") << name << " " << platform::SystemCallName(c.call);
      EXPECT_EQ(Names(), (std::vector<std::u16string>{u"in", u"out"})) << name;
    }
    EXPECT_EQ(encode(Path(u"in"), Path(u"out")), 0) << name;
    EXPECT_NE(ReadAll(Native(u"out")), "old output");
    WriteAll(Native(u"out"), "old output");
  }
}


// A file opened only as its path is written (flag 0x10000 of
// UVO_StreamSendFile) follows no link anywhere on the way. The links are
// the build machine's own, made by its shell: under Wine these are Linux
// links (through the launcher), which Windows calls cannot make there and
// Wine's handles do not show. A hard link and the plain path are files as
// written; a FIFO is no regular file.
TEST(PlatformLinksTest, APathOpenedAsWrittenFollowsNoLinkOnTheWay) {
  const std::string folder = MakeTempFolder("/tmp/uvo-links-");
  ASSERT_EQ(Shell("cd '" + folder + "' && mkdir sub && printf inside > sub/file && ln sub/file sub/hard && " +
                  "ln -s sub linked && ln -s file sub/filelink && ln -s ../sub sub/up && ln -s /etc etc && " +
                  "ln -s missing sub/dangling && mkfifo sub/fifo"),
            0);
  const auto path = [&](const std::string& name) {
    std::u16string whole;
    for (const char c : folder + "/" + name) whole += c == '/' ? platform::DirectorySeparator() : char16_t(c);
    return whole;
  };
  for (const char* name : {"sub/file", "sub/hard", "sub//file"}) {
    platform::File file;
    EXPECT_EQ(platform::OpenRegularFileWithoutLinks(path(name), &file), 0) << name;
    char bytes[16];
    std::size_t count = 0;
    EXPECT_EQ(file.ReadFull(bytes, sizeof bytes, &count), 0) << name;
    EXPECT_EQ(std::string(bytes, count), "inside") << name;
  }
  for (const char* name : {"linked/file", "sub/filelink", "sub/up/file", "etc/passwd", "etc/hostname"}) {
    platform::File file;
    const int error = platform::OpenRegularFileWithoutLinks(path(name), &file);
    EXPECT_TRUE(error == ELOOP || error == ENOTDIR) << name << ": " << error;
    EXPECT_FALSE(file.IsOpen()) << name;
  }
  for (const char* name : {"sub/fifo", "sub", "sub/./file", "sub/../sub/file"}) {
    platform::File file;
    EXPECT_EQ(platform::OpenRegularFileWithoutLinks(path(name), &file), EINVAL) << name;
  }
  platform::File file;
  if (platform::DirectorySeparator() == u'\\') {
    // Windows' own forms: a drive's root, "/" as the separator, names in
    // any case; refused before anything is opened: a drive's current folder
    // ("Z:sub"), device paths, a stream's name, a pattern.
    const std::u16string drive = fs::current_path().u16string().substr(0, 2);
    std::u16string slashes = path("sub/file");
    std::replace(slashes.begin(), slashes.end(), u'\\', u'/');
    for (const std::u16string& good : {drive + path("sub/file"), slashes, path("SUB/File")}) {
      EXPECT_EQ(platform::OpenRegularFileWithoutLinks(good, &file), 0) << fs::path(good).string();
      file.Close();
    }
    for (const std::u16string& bad : {drive + u"sub", u"\\\\?\\" + drive + path("sub/file"),
                                      u"\\\\.\\" + drive + path("sub/file"), path("sub/file:stream"),
                                      path("sub/f*")}) {
      EXPECT_EQ(platform::OpenRegularFileWithoutLinks(bad, &file), EINVAL) << fs::path(bad).string();
    }
  }
  EXPECT_NE(platform::OpenRegularFileWithoutLinks(path("sub/dangling"), &file), 0);
  EXPECT_EQ(platform::OpenRegularFileWithoutLinks(path("sub/missing"), &file), ENOENT);
  EXPECT_EQ(platform::OpenRegularFileWithoutLinks(path("missing/file"), &file), ENOENT);

  // Every open and look of the way failing in turn: that failure, never
  // another file, until the calls run out and the file opens.
  for (const SystemCall call : {SystemCall::kFileOpen, SystemCall::kFileStatus}) {
    int result = -1;
    for (std::uint32_t nth = 1; nth < 40 && result != 0; ++nth) {
      platform::FailSystemCall(call, nth, SystemFailure::kAccessDenied);
      platform::File opened;
      result = platform::OpenRegularFileWithoutLinks(path("sub/file"), &opened);
      platform::ClearSystemCallFailures();
      EXPECT_TRUE(result == 0 || result == EACCES) << platform::SystemCallName(call) << " " << nth << ": " << result;
      EXPECT_EQ(opened.IsOpen(), result == 0);
      if (nth == 1) {
        EXPECT_EQ(result, EACCES) << platform::SystemCallName(call) << " is made";
      }
    }
    EXPECT_EQ(result, 0) << platform::SystemCallName(call);
  }
  Shell("rm -rf '" + folder + "'");
}

}  // namespace
}  // namespace uvo::test
