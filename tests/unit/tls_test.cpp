// TLS streams against peers UVO did not write: Python's ssl module and the
// openssl command's s_server and s_client, with certificates made when the
// tests run. Data moves through the stream sends and primitives (RawSend,
// RawReceive); the TLS commands are called as the dispatcher calls them.
// On Windows (under Wine) the peers run on the build machine's side
// through the test launcher, with the same certificate files.
//
// Not run on Windows, which has no FIFOs: the FIFO cases of
// CertificateFilesInEveryAcceptedForm and FifosInTheDefaultTrustArePassedOverAtOnce.
#include <openssl/sha.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <thread>
#include <variant>

#include "host/commands.h"
#include "net/tls/tls_layer.h"
#include "net/tls/tls_options.h"
#include "net/tls_seam.h"
#include "platform/system_calls.h"
#include "support/peer.h"
#include "support/process.h"
#include "support/test_system.h"
#include "unit/net_support.h"

namespace uvo::test {
namespace {

using namespace uvo::net;
using Clock = std::chrono::steady_clock;

// Drives TLS streams from the test while a Python or openssl process plays the other end, and
// compares what both sides report. A test gets a stream record by connecting or listening, puts it
// in the handle table, and polls it until its state reaches the expected one; commands then
// address it by handle, while data moves through the record. The peer answers with lines on its
// output, such as its port or its result. Certificates come from one folder that the tests share,
// and the client's trust comes from an environment variable, so a test that changes either affects
// what runs after it.
const std::string& CertificateFolder() {
  // The static runs the script at the first call in the process; later calls return the same
  // folder without making the certificates again.
  static const std::string folder = [] {
    const std::string dir = UVO_TEST_CERTIFICATES;
    CommandOutput(std::string(UVO_SOURCE_DIR) + "/tests/support/make_test_certificates.sh " + dir + " 2>&1");
    return dir;
  }();
  return folder;
}

// The name is joined on without a check, so a test may ask for a file that does not exist, such as
// missing.key, or for a stem such as "ca" to which it adds the suffix.
std::string Cert(const std::string& name) { return CertificateFolder() + "/" + name; }

std::string PeerScript() { return std::string(UVO_SOURCE_DIR) + "/tests/support/tls_peer.py"; }

// Gives 64 lowercase digits for input of any length, including none. The exchange with the Python
// peer compares this text as a line, so the case of the digits matters.
std::string Sha256Hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    // The high half goes first: 0xA7 adds 'a', then '7'. The bytes are unsigned, so both indexes
    // stay within 0 to 15.
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

using Arg = std::variant<std::int32_t, std::string>;

class TlsTest : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    // As the init event does: the layer registers itself through the seam.
    tls::StartTls();
    CertificateFolder();
    // The client's trust store is OpenSSL's default, chosen by SSL_CERT_FILE.
    SetVariable("SSL_CERT_FILE", Cert("ca.pem").c_str());
    UnsetVariable("SSL_CERT_DIR");
  }
  void TearDown() override {
    UnsetVariable("SSL_CERT_FILE");
    NetTest::TearDown();
  }

  // Calls a command handler with longint and text arguments in parameter
  // order; `texts` receives every text argument afterwards (out texts too).
  std::int32_t Invoke(void (*handler)(CommandCall&), const std::vector<Arg>& args,
                      std::vector<std::string>* texts = nullptr, std::vector<std::int32_t>* longints = nullptr) {
    std::vector<std::int32_t> numbers(args.size(), 0);
    // The vectors get their full size here and do not grow afterwards, because parameters keeps
    // the addresses of their elements; a reallocation would leave the handler with dangling
    // pointers.
    std::vector<abi::HostText> hostTexts(args.size(), abi::HostText{});
    std::vector<void*> parameters(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (const auto* n = std::get_if<std::int32_t>(&args[i])) {
        numbers[i] = *n;
        parameters[i] = &numbers[i];
      } else {
        hostTexts[i] = host().NewTextFromUtf8(std::get<std::string>(args[i]));
        parameters[i] = &hostTexts[i];
      }
    }
    std::int64_t result = 0;
    CommandCall call(parameters.data(), &result);
    handler(call);
    // The answer has one place per argument, and the places of longints stay empty. An out text
    // passed as argument 1 is therefore read at index 1, whatever kinds of argument stand before
    // it.
    if (texts != nullptr) texts->assign(args.size(), std::string());
    // Copied after the handler has run, so longints that the handler wrote through its parameters
    // come back too. Text arguments leave a 0 in their places.
    if (longints != nullptr) *longints = numbers;
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (std::holds_alternative<std::string>(args[i])) {
        if (texts != nullptr) (*texts)[i] = TextToBytes(TextView(&hostTexts[i]), abi::kCharsetUTF8);
        // Each text made for the call is given back here, after its bytes have been copied out.
        // The handler may have replaced the text, so disposal works on what the variable holds
        // now.
        host().DisposeText(&hostTexts[i]);
      }
    }
    return static_cast<std::int32_t>(result);
  }

  // UVO_TLSErrorText: the code and the text.
  std::pair<std::int32_t, std::string> ErrorText(std::int32_t handle) {
    std::vector<std::string> texts;
    // The empty string is the place for the out text, argument 1; the code is the command's own
    // result.
    const std::int32_t code = Invoke(commands::UVO_TLSErrorText, {handle, std::string()}, &texts);
    return {code, texts[1]};
  }

  // What one UVO_TLSInfo call reports. The tests read the subject as that of the other side's
  // certificate, so it is empty on a server whose client sent none.
  struct Info {
    std::int32_t result;
    std::string protocol, cipher;
    std::int32_t bits;
    std::string subject;
  };
  Info TlsInfo(std::int32_t handle) {
    std::vector<std::string> texts;
    std::vector<std::int32_t> numbers;
    // The empty strings and the 0 are places for out parameters. Since Invoke keeps the argument
    // order, the protocol, cipher and subject come back at text indexes 1, 2 and 4, and the bits
    // at number index 3.
    const std::int32_t r = Invoke(commands::UVO_TLSInfo, {handle, std::string(), std::string(), 0, std::string()},
                                  &texts, &numbers);
    return {r, texts[1], texts[2], numbers[3], texts[4]};
  }

  // Handle 0 sets the default that listening streams opened later take up; another handle sets the
  // certificate of that stream alone. Empty password and chain mean that none is given.
  std::int32_t SetCertificate(std::int32_t handle, const std::string& cert, const std::string& key,
                              const std::string& password = "", const std::string& chain = "") {
    return Invoke(commands::UVO_TLSSetCertificate, {handle, cert, key, password, chain});
  }

  // The id is the number a listening stream names as its own entry through Listen's certificateId.
  // Unlike SetCertificate, this also takes the host name for which the certificate is meant.
  std::int32_t SetHostCertificate(std::int32_t id, const std::string& name, const std::string& cert,
                                  const std::string& key, const std::string& password = "",
                                  const std::string& chain = "") {
    return Invoke(commands::UVO_TLSSetHostCertificate, {id, name, cert, key, password, chain});
  }

  static std::int32_t HandleOf(const StreamRecord* record) {
    // Handles start at 1, so 0 can mean that the record is not in the table. The search walks the
    // table because the record is compared by address.
    for (std::int32_t i = 1; i <= kMaxHandle; ++i) {
      if (LookupStream(i) == record) return i;
    }
    return 0;
  }

  // A stream in the table: its handle.
  std::int32_t Insert(StreamRecord* record) {
    EXPECT_NE(record, nullptr);
    // A failed open gives a failed expectation and handle 0 here, so a null record does not reach
    // the table.
    return record != nullptr ? InsertStream(record) : 0;
  }

  // Polls (as a waiting command does) until the state reaches `wanted`, or
  // until `done` says the peer has finished.
  static std::int32_t WaitState(StreamRecord* record, std::int32_t wanted, int ms = 15000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    std::int32_t state = PollStream(record, 0);
    // Waiting ends at the wanted state or a higher one, which relies on the order of the state
    // numbers. A wait for kConnected can thus return kAborted when the handshake fails, and a wait
    // that runs out returns the last state seen, so callers must compare the result.
    while (state < wanted && Clock::now() < deadline) {
      ::usleep(2000);
      state = PollStream(record, 0);
    }
    return state;
  }

  // Polls the stream while the peer works until the peer's result line.
  static std::string PollWhilePeerWorks(StreamRecord* record, PeerProcess& peer, int ms = 15000) {
    std::string line;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (line.empty() && Clock::now() < deadline) {
      // The stream is polled between reads because the peer's handshake needs answers from it.
      // Callers pass null once their own reply has been sent and only the peer's line is awaited.
      // When time runs out the line is empty.
      if (record != nullptr) PollStream(record, 0);
      line = peer.ReadLine(5);
    }
    return line;
  }

  // Collects n bytes over as many reads as it takes and gives fewer if time runs out, so callers
  // check the size. One host handle serves all the reads and is disposed of once at the end.
  static std::string Receive(StreamRecord* record, std::size_t n, int ms = 15000) {
    std::string got;
    abi::HostHandle handle = nullptr;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < n && Clock::now() < deadline) {
      // Asks for no more than is still lacking: with 40 of 100 bytes in hand it asks for 60. Bytes
      // beyond n stay in the stream for the next call.
      const std::int32_t r = RawReceive(record, &handle, static_cast<std::int32_t>(n - got.size()));
      if (r > 0) {
        got += HandleBytes(handle);
      } else {
        ::usleep(1000);
        // With nothing to read, the stream is polled so that its state can move on while this loop
        // waits.
        PollStream(record, 0);
      }
    }
    if (handle != nullptr) host::HostDisposeHandle(handle);
    return got;
  }

  // Reads byte by byte so that nothing after the line end is taken; the data that follows belongs
  // to the next Receive. If time runs out, the part read so far comes back without its line end.
  static std::string ReceiveLine(StreamRecord* record) {
    std::string line;
    while (line.empty() || line.back() != '\n') {
      const std::string c = Receive(record, 1);
      if (c.empty()) break;
      line += c;
    }
    return line;
  }

  // The server half of tls_peer.py's exchange on a UVO stream.
  static void ServeExchange(StreamRecord* record) {
    // The client sends a decimal count on a line and then that many bytes. A failed ASSERT leaves
    // just this helper, not the test that called it, so callers also check the peer's result line.
    const std::string header = ReceiveLine(record);
    ASSERT_FALSE(header.empty());
    const std::size_t n = std::stoul(header);
    std::string data = Receive(record, n);
    ASSERT_EQ(data.size(), n);
    // The answer is the digest line followed by the data back to front: for 1000 bytes, 64 digits,
    // a line end and 1000 bytes, 1065 in all.
    const std::string answer = Sha256Hex(data) + "\n" + std::string(data.rbegin(), data.rend());
    ASSERT_EQ(RawSend(record, answer.data(), static_cast<std::int32_t>(answer.size()), true), 0);
  }

  // A Python server on a free port with the given certificate files.
  static std::unique_ptr<PeerProcess> PythonServer(const std::string& cert, const std::string& key,
                                                   std::uint16_t& port, const std::string& version = "") {
    // With exec the shell turns into Python instead of waiting around it. An empty version adds no
    // argument, which leaves the protocol unlimited by the script's option.
    auto server = std::make_unique<PeerProcess>("exec python3 " + PeerScript() + " server " + Cert(cert) + " " +
                                                Cert(key) + " " + version);
    const std::string line = server->ReadLine();
    // The server's first line is the port it listens on. Text that is not a number becomes 0,
    // which the next check catches.
    port = static_cast<std::uint16_t>(std::atoi(line.c_str()));
    EXPECT_NE(port, 0) << line;
    return server;
  }

  // Starts the client and returns without waiting for it. The stream must already be listening,
  // and the caller must then poll it, or the client's handshake gets no answer.
  static std::unique_ptr<PeerProcess> PythonClient(std::uint16_t port, const std::string& name,
                                                   std::size_t size = 1000, const std::string& ca = "ca.pem") {
    return std::make_unique<PeerProcess>("exec python3 " + PeerScript() + " client " + std::to_string(port) + " " +
                                         Cert(ca) + " " + name + " " + std::to_string(size));
  }

  // A TLS listening stream on a free loopback port.
  // A TLS listening stream on a free loopback port (port 0: one is chosen).
  StreamRecord* Listen(std::int32_t flags, std::uint16_t& port, std::int32_t certificateId = 0) {
    // The probe finds a free port and lets go of it at the end of the block, before the stream
    // takes it. The port is written back to the caller, and passing it in again opens another
    // stream on the same port.
    if (port == 0) {
      RawListener probe;
      port = probe.port;
    }
    // The flag 0x800 makes it a TLS stream, and 0x7F000001 is 127.0.0.1. The cast keeps the 16
    // bits of the port: 50000 is passed as -15536.
    StreamRecord* record =
        OpenListeningStream(static_cast<std::int16_t>(port), 0, flags | 0x800, 0x7F000001, certificateId);
    EXPECT_NE(record, nullptr);
    if (record == nullptr) return nullptr;
    // The handle is not returned; tests find it with HandleOf when they need it.
    Insert(record);
    return record;
  }
};

// --- Flags ---

TEST(TlsOptions, FlagsBecomeExactlyTheirProtocolRestrictions) {
  using tls::OptionsForFlags;
  const std::uint64_t base = SSL_OP_ALL | SSL_OP_LEGACY_SERVER_CONNECT;
  // Pins the number itself, so a change in what OpenSSL's macros stand for shows up here instead
  // of passing unseen on both sides of the comparisons below.
  EXPECT_EQ(base, 0x80000854u);
  // Among the minimum-version flags the strictest decides: 0x8000 with 0x4000 and 0x2000 adds the
  // same as 0x8000 alone. The others each forbid one version, so 0x8000 with 0x20000 leaves TLS
  // 1.2 alone. The last row holds flags that must not touch the options.
  const struct {
    std::int32_t flags;
    std::uint64_t added;
  } cases[] = {
      {0, 0},
      {0x8000, SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1},
      {0x8000 | 0x4000 | 0x2000, SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1},
      {0x4000, SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1},
      {0x4000 | 0x2000, SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1},
      {0x2000, SSL_OP_NO_SSLv3},
      {0x10000, SSL_OP_NO_TLSv1_2},
      {0x80000, SSL_OP_NO_TLSv1_2},
      {0x20000, SSL_OP_NO_TLSv1_3},
      {0x40000, SSL_OP_NO_TLSv1},
      {0x8000 | 0x20000, SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_3},
      {0x400 | 0x800 | 0x100000 | 0x200000, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(OptionsForFlags(c.flags), base | c.added) << std::hex << c.flags;

  // A context that carried other restrictions keeps only the chosen ones.
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  // These are set first so that the check shows old restrictions being removed as well as the new
  // one being added: of the three, none may remain after flag 0x40000.
  SSL_CTX_set_options(context, SSL_OP_NO_TLSv1_3 | SSL_OP_NO_TLSv1_2 | SSL_OP_NO_SSLv3);
  tls::ApplyFlagOptions(context, 0x40000);
  // The mask leaves out options that the flags do not decide, such as those OpenSSL sets by itself
  // in a new context.
  EXPECT_EQ(SSL_CTX_get_options(context) & tls::kDecidedOptions, base | SSL_OP_NO_TLSv1);
  SSL_CTX_free(context);
}

// --- Client streams ---

TEST_F(TlsTest, ClientExchangesDataWithPythonServerAndReportsTheSession) {
  std::uint16_t port = 0;
  auto server = PythonServer("localhost.pem", "localhost.key", port);
  StreamRecord* record = OpenClientStream("localhost", port, 0, 0x800, 0, 0);
  const std::int32_t handle = Insert(record);
  ASSERT_EQ(WaitState(record, kConnected), kConnected) << ErrorText(handle).second;
  EXPECT_TRUE(tls::HandshakeBegun(*record));
  EXPECT_EQ(SSL_is_init_finished(tls::ConnectionOf(*record)), 1);

  const Info info = TlsInfo(handle);
  EXPECT_EQ(info.result, 0);
  EXPECT_EQ(info.protocol, "TLSv1.3");
  EXPECT_FALSE(info.cipher.empty());
  EXPECT_TRUE(info.bits == 128 || info.bits == 256) << info.bits;
  EXPECT_NE(info.subject.find("CN=localhost"), std::string::npos) << info.subject;

  const std::string data = Pattern(100000, 7);
  const std::string request = "100000\n" + data;
  ASSERT_EQ(RawSend(record, request.data(), static_cast<std::int32_t>(request.size()), true), 0);
  EXPECT_EQ(ReceiveLine(record), Sha256Hex(data) + "\n");
  EXPECT_EQ(Receive(record, data.size()), std::string(data.rbegin(), data.rend()));
  EXPECT_EQ(record->TlsBytesSent(), static_cast<std::int32_t>(request.size()));
  EXPECT_EQ(record->TlsBytesReceived(), 65 + 100000);
  EXPECT_GT(record->WireBytesSent(), record->TlsBytesSent()) << "records cost bytes";
  const std::string result = server->ReadLine();
  EXPECT_EQ(result.rfind("ok TLSv1.3", 0), 0u) << result;
  EXPECT_NE(result.find(Sha256Hex(data)), std::string::npos);
  EXPECT_EQ(ErrorText(handle).first, 0);
}

TEST_F(TlsTest, VersionFlagsLimitTheProtocol) {
  const struct {
    std::string server;  // tls_peer.py's version limit
    std::int32_t flags;
    std::string protocol;  // empty: the handshake fails
  } cases[] = {
      {"1.3", 0x8000 | 0x20000, ""},         // TLS 1.2 only against a 1.3-only server
      {"1.2", 0x8000 | 0x20000, "TLSv1.2"},  // against a server that stops at 1.2
      {"", 0x40000, "TLSv1.3"},              // 0x40000 forbids only TLS 1.0
      {"1.2", 0x10000, ""},                  // 0x10000 forbids 1.2
      {"1.2", 0x80000, ""},                  // as 0x80000 does
  };
  for (const auto& c : cases) {
    // Names the case in the failure messages of everything below it in the loop, including those
    // from the helpers.
    SCOPED_TRACE(c.server + " " + std::to_string(c.flags));
    std::uint16_t port = 0;
    auto server = PythonServer("localhost.pem", "localhost.key", port, c.server);
    StreamRecord* record = OpenClientStream("127.0.0.1", port, 0, 0x800 | c.flags, 0, 0);
    const std::int32_t handle = Insert(record);
    if (c.protocol.empty()) {
      // The stream has to be polled while waiting for the peer's line, since the server learns of
      // the failure through the handshake itself.
      EXPECT_EQ(PollWhilePeerWorks(record, *server).rfind("error", 0), 0u);
      EXPECT_EQ(PollStream(record, 0), kAborted) << "a handshake that failed for good ends in 20";
      EXPECT_NE(ErrorText(handle).first, 0);
    } else {
      ASSERT_EQ(WaitState(record, kConnected), kConnected) << ErrorText(handle).second;
      EXPECT_EQ(TlsInfo(handle).protocol, c.protocol);
    }
    EXPECT_EQ(ReleaseHandle(handle, 0), 0);
  }
}

TEST_F(TlsTest, ServersThatFailVerificationAbortTheStreamWithTheReason) {
  const std::string emptyTrust = CertificateFolder() + "/empty-trust.pem";
  CommandOutput(": > " + emptyTrust);
  const struct {
    std::string cert, key, host, trust;
    bool passes;
  } cases[] = {
      {"localhost.pem", "localhost.key", "localhost", "ca.pem", true},
      {"localhost.pem", "localhost.key", "127.0.0.1", "ca.pem", true},  // checked as an address
      {"selfsigned.pem", "selfsigned.key", "localhost", "ca.pem", false},
      {"alpha.pem", "alpha.key", "localhost", "ca.pem", false},  // another name
      {"alpha.pem", "alpha.key", "127.0.0.1", "ca.pem", false},  // no such address
      {"localhost.pem", "localhost.key", "localhost", "empty-trust.pem", false},
      {"chained.pem", "chained.key", "localhost", "ca.pem", false},  // the server sends no chain
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert + " as " + c.host + " trusting " + c.trust);
    SetVariable("SSL_CERT_FILE", Cert(c.trust).c_str());
    std::uint16_t port = 0;
    auto server = PythonServer(c.cert, c.key, port);
    StreamRecord* record = OpenClientStream(c.host, port, 0, 0x800, 0, 0);
    const std::int32_t handle = Insert(record);
    // The client sends no data: the server stops at its first read.
    if (c.passes) {
      EXPECT_EQ(WaitState(record, kConnected), kConnected) << ErrorText(handle).second;
    } else {
      const std::string peer = PollWhilePeerWorks(record, *server);
      EXPECT_EQ(peer.rfind("error", 0), 0u) << peer;
      EXPECT_EQ(PollStream(record, 0), kAborted);
      const auto [code, text] = ErrorText(handle);
      EXPECT_NE(code, 0);
      EXPECT_NE(text.find("certificate verify failed"), std::string::npos) << text;
      EXPECT_EQ(TlsInfo(handle).result, -3);
    }
    EXPECT_EQ(ReleaseHandle(handle, 0), 0);
  }
}

TEST_F(TlsTest, HostNameIsSentSoANameBasedServerPresentsTheRightCertificate) {
  // s_server's default certificate is alpha.test's; for the name localhost
  // it presents localhost's.
  const std::uint16_t port = [] {
    RawListener probe;
    return probe.port;
  }();
  PeerProcess server("exec openssl s_server -accept 127.0.0.1:" + std::to_string(port) + " -cert " +
                     Cert("alpha.pem") + " -key " + Cert("alpha.key") + " -servername localhost -cert2 " +
                     Cert("localhost.pem") + " -key2 " + Cert("localhost.key") + " -rev");
  ASSERT_FALSE(server.WaitFor("ACCEPT").empty());

  StreamRecord* byName = OpenClientStream("localhost", port, 0, 0x800, 0, 0);
  const std::int32_t named = Insert(byName);
  ASSERT_EQ(WaitState(byName, kConnected), kConnected) << ErrorText(named).second;
  EXPECT_NE(TlsInfo(named).subject.find("CN=localhost"), std::string::npos);
  // s_server -rev answers each line reversed.
  const std::string line = "uvo over tls\n";
  ASSERT_EQ(RawSend(byName, line.data(), static_cast<std::int32_t>(line.size()), true), 0);
  EXPECT_EQ(ReceiveLine(byName), "slt revo ovu\n");
  EXPECT_EQ(ReleaseHandle(named, 0), 0);

  // A dotted address sends no name: the default certificate does not match.
  StreamRecord* byAddress = OpenClientStream("127.0.0.1", port, 0, 0x800, 0, 0);
  const std::int32_t addressed = Insert(byAddress);
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  while (tls::SessionOf(*byAddress)->lastTlsError == 0 && Clock::now() < deadline) {
    PollStream(byAddress, 0);
    ::usleep(2000);
  }
  EXPECT_EQ(PollStream(byAddress, 0), kAborted);
  EXPECT_NE(ErrorText(addressed).second.find("certificate verify failed"), std::string::npos);
}

// --- How a client stream ends ---

// tls_peer.py's pattern of n bytes.
std::string PeerPattern(std::size_t n) {
  std::string bytes(n, '\0');
  // Must give the same bytes as the script. They begin 3, 10, 17 and wrap at 256: byte 37 is 37 *
  // 7 + 3 = 262, which becomes 6.
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 7 + 3) & 0xFF);
  return bytes;
}

TEST_F(TlsTest, AnEndWithoutTheCloseAlertIsAnAbortNeverACleanClose) {
  // Each row gives the state once the peer has gone and the state after the stream is closed from
  // this side. The close alert alone leads to an orderly end; a bare end of the connection and a
  // reset count the same.
  const struct {
    std::string how;  // tls_peer.py's end after the data
    std::int32_t state, afterClose;
  } cases[] = {
      {"notify", kClosedByPeer, kClosed},
      {"fin", kAborted, kAborted},
      {"reset", kAborted, kAborted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    PeerProcess server("exec python3 " + PeerScript() + " ending " + Cert("localhost.pem") + " " +
                       Cert("localhost.key") + " " + c.how + " 50000");
    const auto port = static_cast<std::uint16_t>(std::atoi(server.ReadLine().c_str()));
    ASSERT_NE(port, 0);
    StreamRecord* record = OpenClientStream("localhost", port, 0, 0x800, 0, 0);
    const std::int32_t handle = Insert(record);
    ASSERT_EQ(WaitState(record, kConnected), kConnected) << ErrorText(handle).second;
    // Read by count, then wait for the end. (A reset may take bytes not
    // yet read with it.)
    EXPECT_EQ(server.ReadLine(), "done");
    // After a reset the remaining bytes may not come at all, so that case waits half a second
    // instead of fifteen.
    const std::string got = Receive(record, 50000, c.how == "reset" ? 500 : 15000);
    // Compares only as many bytes as arrived, so a short or empty read still passes if it is a
    // correct beginning. The full length is checked apart, where it can be expected.
    EXPECT_TRUE(PeerPattern(50000).compare(0, got.size(), got) == 0);
    if (c.how != "reset") {
      EXPECT_EQ(got.size(), 50000u);
    }
    // The wait ends at kClosedByPeer or at the higher kAborted, and the comparison tells which one
    // it was.
    EXPECT_EQ(WaitState(record, kClosedByPeer), c.state);
    const auto [code, text] = ErrorText(handle);
    if (c.state == kAborted) {
      EXPECT_NE(text.find("unexpected eof while reading"), std::string::npos) << text;
    } else {
      EXPECT_EQ(code, 0) << text;
    }
    // Closing keeps an aborted stream aborted.
    Invoke(commands::UVO_StreamClose, {handle});
    EXPECT_EQ(WaitState(record, c.afterClose), c.afterClose);
    EXPECT_EQ(ReleaseHandle(handle, 0), 0);
  }
}

// Certificates one test run makes for itself from the test authority: an
// expired one and one that names localhost only in its common name.
std::string ExtraCertificate(const std::string& name) {
  // Made once per process, at the first request. The process id in the folder's name keeps test
  // programs that run side by side from writing over each other's files.
  static const std::string folder = [] {
    const std::string dir = CertificateFolder() + "/extra-" + std::to_string(::getpid());
    const std::string ca = Cert("ca");
    // With set -e the commands stop at the first that fails. A validity of -1 days puts the end
    // date in the past. The two extension files differ in one line: san.ext gives localhost as an
    // alternative name, cn.ext leaves it to the common name.
    CommandOutput("set -e; mkdir -p " + dir + "; cd " + dir +
                  "; for n in expired cnonly; do"
                  " openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out $n.key;"
                  " openssl req -new -key $n.key -subj /CN=localhost -out $n.csr; done;"
                  " printf 'basicConstraints=CA:FALSE\\nsubjectAltName=DNS:localhost\\n' > san.ext;"
                  " printf 'basicConstraints=CA:FALSE\\n' > cn.ext;"
                  " openssl x509 -req -in expired.csr -CA " + ca + ".pem -CAkey " + ca +
                  ".key -set_serial 7 -days -1 -extfile san.ext -out expired.pem;"
                  " openssl x509 -req -in cnonly.csr -CA " + ca + ".pem -CAkey " + ca +
                  ".key -set_serial 8 -days 30 -extfile cn.ext -out cnonly.pem 2>&1");
    return dir;
  }();
  return folder + "/" + name;
}

// openssl s_server on a free loopback port with the certificate files.
std::unique_ptr<PeerProcess> OpenSslServer(const std::string& cert, const std::string& key, std::uint16_t& port,
                                           const std::string& options = "") {
  {
    // The inner block destroys the probe, and so frees the port, before s_server is started on it.
    RawListener probe;
    port = probe.port;
  }
  auto server = std::make_unique<PeerProcess>("exec openssl s_server -accept 127.0.0.1:" + std::to_string(port) +
                                              " -cert " + cert + " -key " + key + " " + options);
  EXPECT_FALSE(server->WaitFor("ACCEPT").empty());
  return server;
}

TEST_F(TlsTest, VerificationFailuresNameTheirCause) {
  // Each certificate is wrong in one way, so the cause in the error text can be told apart. The
  // chained one fails because the server is not given the intermediate certificate that links it
  // to the authority.
  const struct {
    std::string cert, key, host, cause;
  } cases[] = {
      {ExtraCertificate("expired.pem"), ExtraCertificate("expired.key"), "localhost", "certificate has expired"},
      {Cert("alpha.pem"), Cert("alpha.key"), "localhost", "hostname mismatch"},
      {Cert("selfsigned.pem"), Cert("selfsigned.key"), "localhost", "self-signed certificate"},
      {Cert("chained.pem"), Cert("chained.key"), "localhost", "unable to get local issuer certificate"},
      // Subject alternative names alone count: a common name is not enough.
      {ExtraCertificate("cnonly.pem"), ExtraCertificate("cnonly.key"), "localhost", "hostname mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert);
    std::uint16_t port = 0;
    auto server = OpenSslServer(c.cert, c.key, port);
    StreamRecord* record = OpenClientStream(c.host, port, 0, 0x800, 0, 0);
    const std::int32_t handle = Insert(record);
    // The client aborts by its own judgement of the certificate, so its state alone is waited for,
    // with no line needed from the peer.
    EXPECT_EQ(WaitState(record, kAborted), kAborted);
    const auto [code, text] = ErrorText(handle);
    EXPECT_NE(text.find("certificate verify failed: " + c.cause), std::string::npos) << text;
    EXPECT_EQ(ReleaseHandle(handle, 0), 0);
  }
}

TEST_F(TlsTest, AnEmptyHostNameIsRefusedUnlessTheKeyIsPinned) {
  // The pin is the SHA-256 of the public key in DER form, not of the whole certificate. The -r
  // option prints the digest first, and cut keeps its 64 hex digits.
  const std::string pin = CommandOutput("openssl x509 -in " + Cert("localhost.pem") +
                                        " -pubkey -noout | openssl pkey -pubin -outform DER |"
                                        " openssl dgst -sha256 -r | cut -c1-64");
  for (const bool pinned : {false, true}) {
    SCOPED_TRACE(pinned ? "pinned" : "not pinned");
    std::uint16_t port = 0;
    auto server = OpenSslServer(Cert("localhost.pem"), Cert("localhost.key"), port);
    // A plain connection upgraded with no name: nothing to match the
    // certificate against, however well it is vouched for.
    StreamRecord* record = OpenClientStream("127.0.0.1", port, 0, 0, 0, 0);
    const std::int32_t handle = Insert(record);
    // This state belongs to the plain connection: the flags are 0, so no handshake has run and no
    // certificate has been looked at yet.
    ASSERT_EQ(WaitState(record, kConnected), kConnected);
    ASSERT_EQ(Invoke(commands::UVO_StreamStartTLS, {handle, 0, std::string(), 0}), 0);
    if (pinned) {
      // The pin is set before the stream is polled again, so that it is in place when the
      // certificate is judged. The substr drops a line end left by the command.
      ASSERT_EQ(Invoke(commands::UVO_TLSPinServerKey, {handle, pin.substr(0, 64)}), 0);
      EXPECT_EQ(WaitState(record, kConnected), kConnected) << ErrorText(handle).second;
    } else {
      EXPECT_EQ(WaitState(record, kAborted), kAborted);
      const std::string text = ErrorText(handle).second;
      EXPECT_NE(text.find("certificate verify failed: hostname mismatch"), std::string::npos) << text;
    }
    EXPECT_EQ(ReleaseHandle(handle, 0), 0);
  }
}

TEST_F(TlsTest, CipherListsGovernTheirOwnVersions) {
  // The list goes to the client, and the options limit the server. In the second row the two name
  // different TLS 1.3 suites and share none, so the handshake fails. The last row separates its
  // names with a comma where the one before uses a colon.
  const struct {
    std::string server;  // s_server's options
    std::string list;    // UVO_TLSSetCiphers on the client
    std::string protocol, cipher;  // empty: the handshake fails
  } cases[] = {
      {"-ciphersuites TLS_CHACHA20_POLY1305_SHA256", "TLS_CHACHA20_POLY1305_SHA256", "TLSv1.3",
       "TLS_CHACHA20_POLY1305_SHA256"},
      {"-ciphersuites TLS_CHACHA20_POLY1305_SHA256", "TLS_AES_128_GCM_SHA256", "", ""},
      // A TLS 1.2 list leaves the TLS 1.3 suites alone, and the other way.
      {"-ciphersuites TLS_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES256-GCM-SHA384", "TLSv1.3", "TLS_AES_128_GCM_SHA256"},
      {"-tls1_2", "TLS_AES_128_GCM_SHA256", "TLSv1.2", ""},
      // A mixed list: each part for its own version.
      {"-tls1_2", "TLS_AES_128_GCM_SHA256:ECDHE-ECDSA-CHACHA20-POLY1305", "TLSv1.2",
       "ECDHE-ECDSA-CHACHA20-POLY1305"},
      {"-tls1_2", "TLS_AES_128_GCM_SHA256,ECDHE-ECDSA-AES128-SHA", "TLSv1.2", "ECDHE-ECDSA-AES128-SHA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server + " / " + c.list);
    std::uint16_t port = 0;
    auto server = OpenSslServer(Cert("localhost.pem"), Cert("localhost.key"), port, c.server);
    StreamRecord* record = OpenClientStream("localhost", port, 0, 0x800, 0, 0);
    const std::int32_t handle = Insert(record);
    // The list has to be set before the first poll, while the handshake can still take it up.
    ASSERT_EQ(Invoke(commands::UVO_TLSSetCiphers, {handle, c.list}), 0);
    if (c.protocol.empty()) {
      EXPECT_EQ(WaitState(record, kAborted), kAborted);
    } else {
      ASSERT_EQ(WaitState(record, kConnected), kConnected) << ErrorText(handle).second;
      const Info info = TlsInfo(handle);
      EXPECT_EQ(info.protocol, c.protocol);
      // An empty cipher beside a protocol means that the choice is left to OpenSSL: a list of TLS
      // 1.3 suites says nothing about which TLS 1.2 cipher is used.
      if (!c.cipher.empty()) {
        EXPECT_EQ(info.cipher, c.cipher);
      }
    }
    EXPECT_EQ(ReleaseHandle(handle, 0), 0);
  }
  // A listening stream's list governs the handshake it accepts: s_client
  // would choose TLS_AES_256_GCM_SHA384 first.
  ASSERT_EQ(SetCertificate(0, Cert("localhost.pem"), Cert("localhost.key")), 0);
  std::uint16_t port = 0;
  StreamRecord* listening = Listen(0, port);
  const std::int32_t h = HandleOf(listening);
  // Set while the stream is still listening and before the client starts, so the accepted
  // handshake finds it.
  ASSERT_EQ(Invoke(commands::UVO_TLSSetCiphers, {h, std::string("TLS_CHACHA20_POLY1305_SHA256")}), 0);
  // The input is empty, and -ign_eof keeps the client from leaving when it ends, so the session is
  // still there when the cipher is read.
  PeerProcess client("exec openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -CAfile " +
                     Cert("ca.pem") + " -brief -ign_eof < /dev/null");
  ASSERT_EQ(WaitState(listening, kConnected), kConnected);
  EXPECT_EQ(TlsInfo(h).cipher, "TLS_CHACHA20_POLY1305_SHA256");
  EXPECT_NE(client.WaitFor("Ciphersuite", 15000).find("TLS_CHACHA20_POLY1305_SHA256"), std::string::npos);
  EXPECT_EQ(ReleaseHandle(h, 2), 0);

  // Lists naming nothing OpenSSL knows, in either part, change nothing.
  port = 0;
  listening = Listen(0, port);
  const std::int32_t other = HandleOf(listening);
  // One unknown name refuses the whole list, even beside a known suite. The last entry is 22
  // characters and a zero byte; the length 23 is given because the string would otherwise stop
  // before that byte.
  const std::string refused[] = {"TLS_NO_SUCH_SUITE", "NO-SUCH-CIPHER", "TLS_AES_128_GCM_SHA256:NO-SUCH-CIPHER",
                                 std::string("TLS_AES_128_GCM_SHA256\0", 23)};
  for (const std::string& list : refused) {
    EXPECT_EQ(Invoke(commands::UVO_TLSSetCiphers, {other, list}), -3) << list;
  }
  // An empty list is accepted, unlike one that holds unknown names.
  EXPECT_EQ(Invoke(commands::UVO_TLSSetCiphers, {other, std::string()}), 0);
}

// --- Server streams ---

TEST_F(TlsTest, DefaultCertificateServesPythonClientWithData) {
  ASSERT_EQ(SetCertificate(0, Cert("localhost.pem"), Cert("localhost.key")), 0);
  std::uint16_t port = 0;
  StreamRecord* record = Listen(0, port);
  ASSERT_TRUE(tls::SessionOf(*record)->certificateReady);
  auto client = PythonClient(port, "localhost", 70000);
  ASSERT_EQ(WaitState(record, kConnected), kConnected);
  const Info info = TlsInfo(HandleOf(record));
  EXPECT_EQ(info.result, 0);
  EXPECT_EQ(info.protocol, "TLSv1.3");
  EXPECT_EQ(info.subject, "") << "the client sent no certificate";
  ServeExchange(record);
  const std::string result = PollWhilePeerWorks(nullptr, *client);
  EXPECT_EQ(result.rfind("ok TLSv1.3", 0), 0u) << result;
  EXPECT_NE(result.find(" localhost"), std::string::npos) << "the server's certificate: " << result;
}

TEST_F(TlsTest, ListeningStreamWithoutCertificateWaitsUntilGivenOne) {
  std::uint16_t port = 0;
  StreamRecord* record = Listen(0, port);
  const std::int32_t handle = HandleOf(record);
  EXPECT_FALSE(tls::SessionOf(*record)->certificateReady);
  auto client = PythonClient(port, "localhost");
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(PollStream(record, 0), kListening);
    ::usleep(2000);
  }
  ASSERT_EQ(SetCertificate(handle, Cert("localhost.pem"), Cert("localhost.key")), 0);
  ASSERT_EQ(WaitState(record, kConnected), kConnected);
  ServeExchange(record);
  EXPECT_EQ(PollWhilePeerWorks(nullptr, *client).rfind("ok", 0), 0u);
}

TEST_F(TlsTest, CertificateFilesInEveryAcceptedForm) {
  // Anything but a regular file is refused as a missing file is, at once:
  // OpenSSL would block on a FIFO without a writer.
#ifdef _WIN32
  const bool haveFifo = false;
  const std::string fifo = "(no FIFO on Windows)";
#else
  const bool haveFifo = true;
  const std::string fifo = CertificateFolder() + "/fifo-" + std::to_string(::getpid());
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
#endif
  CommandOutput(": > " + Cert("empty-" + std::to_string(::getpid()) + ".key"));
  const std::string emptyKey = "empty-" + std::to_string(::getpid()) + ".key";
  const struct {
    std::string what, cert, key, password, chain;
    std::int32_t result;
    std::string reason;  // in the error text: the first failure's
  } cases[] = {
      {"PEM pair", "localhost.pem", "localhost.key", "", "", 0, ""},
      {"encrypted key", "localhost.pem", "encrypted.key", "open sesame", "", 0, ""},
      {"combined PEM, empty key path", "combined.pem", "", "", "", 0, ""},
      {"DER pair", "localhost.der", "localhost-key.der", "", "", 0, ""},
      {"chain file", "chained.pem", "chained.key", "", "chained-chain.pem", 0, ""},
      {"encrypted key, wrong password", "localhost.pem", "encrypted.key", "open sesame!", "", -4, "bad decrypt"},
      {"encrypted key, no password", "localhost.pem", "encrypted.key", "", "", -4, "bad decrypt"},
      {"key of another certificate", "localhost.pem", "alpha.key", "", "", -4, "key values mismatch"},
      {"missing key", "localhost.pem", "missing.key", "", "", -4, "No such file or directory"},
      {"empty key file", "localhost.pem", emptyKey, "", "", -4, ":DECODER routines::"},
      {"missing certificate", "missing.pem", "localhost.key", "", "", -3, "No such file or directory"},
      {"missing chain", "localhost.pem", "localhost.key", "", "missing.pem", -3, "No such file or directory"},
      {"FIFO certificate", fifo, "localhost.key", "", "", -3, "Invalid argument"},
      {"FIFO key", "localhost.pem", fifo, "", "", -4, "Invalid argument"},
      {"FIFO chain", "localhost.pem", "localhost.key", "", fifo, -3, "Invalid argument"},
      {"folder as key", "localhost.pem", ".", "", "", -4, "Is a directory"},
  };
  const auto path = [](const std::string& name) { return name.empty() || name[0] == '/' ? name : Cert(name); };
  for (const auto& c : cases) {
    if (!haveFifo && (c.cert == fifo || c.key == fifo || c.chain == fifo)) continue;
    SCOPED_TRACE(c.what);
    std::uint16_t port = 0;
    StreamRecord* record = Listen(0, port);
    const std::int32_t h = HandleOf(record);
    EXPECT_EQ(SetCertificate(h, path(c.cert), path(c.key), c.password, path(c.chain)), c.result);
    if (c.result == 0) {
      auto client = PythonClient(port, "localhost");
      ASSERT_EQ(WaitState(record, kConnected), kConnected);
      ServeExchange(record);
      const std::string result = PollWhilePeerWorks(nullptr, *client);
      EXPECT_EQ(result.rfind("ok", 0), 0u) << result;
    } else {
      EXPECT_FALSE(tls::SessionOf(*record)->certificateReady);
      const auto [code, text] = ErrorText(h);
      EXPECT_NE(code, 0);
      EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    }
    EXPECT_EQ(ReleaseHandle(h, 2), 0);
  }
  std::filesystem::remove(Cert(emptyKey));
  if (!haveFifo) return;
#ifndef _WIN32
  // The host-name table refuses the same way.
  EXPECT_EQ(SetHostCertificate(3, "alpha.test", fifo, Cert("alpha.key")), -3);
  EXPECT_EQ(SetHostCertificate(3, "alpha.test", Cert("alpha.pem"), fifo), -4);
  EXPECT_EQ(SetHostCertificate(3, "alpha.test", Cert("alpha.pem"), Cert("alpha.key"), "", fifo), -3);
  ::unlink(fifo.c_str());
#endif
}

TEST_F(TlsTest, ListenerWhoseDefaultCertificateFailedSaysWhy) {
  const struct {
    std::string cert, key, reason;
  } cases[] = {
      {"", "", "no certificate assigned"},
      {Cert("localhost.pem"), Cert("missing.key"), "No such file or directory"},
      {Cert("localhost.pem"), Cert("alpha.key"), "key values mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert + " " + c.key);
    ASSERT_EQ(SetCertificate(0, c.cert, c.key), 0);
    std::uint16_t port = 0;
    StreamRecord* record = Listen(0, port);
    EXPECT_FALSE(tls::SessionOf(*record)->certificateReady);
    const auto [code, text] = ErrorText(HandleOf(record));
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    EXPECT_EQ(ReleaseHandle(HandleOf(record), 2), 0);
  }
}

TEST_F(TlsTest, DefaultCertificateWithEncryptedKeyUsesItsPassword) {
  ASSERT_EQ(SetCertificate(0, Cert("localhost.pem"), Cert("encrypted.key"), "wrong"), 0);
  std::uint16_t port = 0;
  EXPECT_FALSE(tls::SessionOf(*Listen(0, port))->certificateReady);
  ASSERT_EQ(SetCertificate(0, Cert("localhost.pem"), Cert("encrypted.key"), "open sesame"), 0);
  StreamRecord* record = Listen(0, port);
  EXPECT_TRUE(tls::SessionOf(*record)->certificateReady);
}

// Listening streams share one loaded default certificate; what they present
// still follows the files: rewritten, removed and back again, each seen by
// the next client without the default being set again.
TEST_F(TlsTest, DefaultCertificateFollowsItsFilesBetweenStreams) {
  const std::string folder = MakeTempFolder("/tmp/uvo-default-cert-");
  const std::string pem = folder + "/server.pem", key = folder + "/server.key";
  // Rewritten in place (the same files, new bytes).
  const auto install = [&](const std::string& name) {
    for (const auto& [from, to] : {std::pair{Cert(name + ".pem"), pem}, std::pair{Cert(name + ".key"), key}}) {
      std::ifstream in(from, std::ios::binary);
      std::ofstream(to, std::ios::binary | std::ios::trunc) << in.rdbuf();
    }
  };
  install("localhost");
  ASSERT_EQ(SetCertificate(0, pem, key), 0);
  const struct {
    std::string step, files, asked;  // files: what to install first ("" = leave, "-" = remove the key)
    bool ready;
  } steps[] = {
      {"first stream", "", "localhost", true},
      {"second stream, same files", "", "localhost", true},
      {"files rewritten in place", "alpha", "alpha.test", true},
      {"key removed", "-", "", false},
      {"files back", "localhost", "localhost", true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.step);
    if (step.files == "-") {
      std::filesystem::remove(key);
    } else if (!step.files.empty()) {
      install(step.files);
    }
    std::uint16_t port = 0;
    StreamRecord* record = Listen(0, port);
    ASSERT_EQ(tls::SessionOf(*record)->certificateReady, step.ready);
    if (step.ready) {
      auto client = PythonClient(port, step.asked);
      ASSERT_EQ(WaitState(record, kConnected), kConnected);
      ServeExchange(record);
      const std::string result = PollWhilePeerWorks(nullptr, *client);
      EXPECT_EQ(result.rfind("ok ", 0), 0u) << result;
      EXPECT_NE(result.find(" " + step.asked), std::string::npos) << result;
    }
    EXPECT_EQ(ReleaseHandle(HandleOf(record), 0), 0);
  }
  std::filesystem::remove_all(folder);
}

// Streams listening with the same flags share one session ticket key: a
// session made with one stream resumes on another (TLS 1.2, where the
// ticket is part of the handshake).
TEST_F(TlsTest, SessionFromOneListeningStreamResumesOnAnother) {
  ASSERT_EQ(SetCertificate(0, Cert("localhost.pem"), Cert("localhost.key")), 0);
  const std::string folder = MakeTempFolder("/tmp/uvo-session-");
  const std::string session = folder + "/session.pem";
  const auto handshake = [&](const std::string& sessionOption) {
    std::uint16_t port = 0;
    StreamRecord* record = Listen(0, port);
    PeerProcess client("exec openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                       " -tls1_2 -servername localhost -CAfile " + Cert("ca.pem") + " " + sessionOption + " " +
                       session + " -ign_eof < /dev/null");
    EXPECT_EQ(WaitState(record, kConnected), kConnected);
    const std::string line = client.WaitFor("TLSv1.2, Cipher is", 15000);
    EXPECT_EQ(ReleaseHandle(HandleOf(record), 0), 0);
    client.Wait();
    return line;
  };
  EXPECT_EQ(handshake("-sess_out").rfind("New, TLSv1.2", 0), 0u);
  EXPECT_EQ(handshake("-sess_in").rfind("Reused, TLSv1.2", 0), 0u);
  std::filesystem::remove_all(folder);
}

// s_client's one-line summary of the certificate it was given.
// The clients stay connected past their empty input (-ign_eof) until the
// stream is released: a client that left at once could take the stream past
// 8 before the test looks at it.
std::string PeerCertificateSeen(PeerProcess& client) { return client.WaitFor("Peer certificate:", 15000); }

TEST_F(TlsTest, HostNameTableChoosesTheCertificateByRequestedName) {
  ASSERT_EQ(SetHostCertificate(5, "alpha.test", Cert("alpha.pem"), Cert("alpha.key")), 0);
  ASSERT_EQ(SetHostCertificate(6, "beta.test", Cert("beta.pem"), Cert("beta.key")), 0);
  const struct {
    std::int32_t flags;
    std::string asked;
    std::string presented;  // empty: the handshake fails
  } cases[] = {
      {0x100000, "beta.test", "CN = beta.test"},
      {0x100000, "alpha.test", "CN = alpha.test"},
      {0x100000, "gamma.test", "CN = alpha.test"},  // unknown: the stream's own entry
      {0x200000, "beta.test", "CN = beta.test"},
      {0x200000, "gamma.test", ""},  // unknown and fatal
      // Names compare as DNS compares them: without regard to case.
      {0x200000, "BETA.TEST", "CN = beta.test"},
      {0x100000, "Beta.Test", "CN = beta.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked + " with " + std::to_string(c.flags));
    std::uint16_t port = 0;
    StreamRecord* record = Listen(c.flags, port, 5);
    ASSERT_TRUE(tls::SessionOf(*record)->certificateReady);
    EXPECT_EQ(tls::SessionOf(*record)->certificateId, 5);
    PeerProcess client("exec openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -servername " +
                       c.asked + " -CAfile " + Cert("ca.pem") + " -brief -ign_eof < /dev/null");
    const std::int32_t state = WaitState(record, kConnected);
    if (c.presented.empty()) {
      EXPECT_EQ(state, kAborted) << "a failed handshake is 20 on the server side too";
      EXPECT_NE(ErrorText(HandleOf(record)).first, 0);
      EXPECT_NE(client.Wait(), 0);
    } else {
      EXPECT_EQ(state, kConnected);
      EXPECT_NE(PeerCertificateSeen(client).find(c.presented), std::string::npos);
    }
    EXPECT_EQ(ReleaseHandle(HandleOf(record), 2), 0);
  }
}

TEST_F(TlsTest, HostNameTableIsConsultedOnlyWithTheFlags) {
  ASSERT_EQ(SetHostCertificate(5, "alpha.test", Cert("alpha.pem"), Cert("alpha.key")), 0);
  std::uint16_t port = 0;
  StreamRecord* without = Listen(0, port, 5);
  EXPECT_FALSE(tls::SessionOf(*without)->certificateReady) << "no flag: the table is not used";
  StreamRecord* unknownId = Listen(0x100000, port, 9);
  EXPECT_FALSE(tls::SessionOf(*unknownId)->certificateReady);
  EXPECT_EQ(tls::SessionOf(*unknownId)->certificateId, -1);
}

// --- Faults ---

TEST_F(TlsTest, BadClientsEndTheirStreamWhileASecondListenerKeepsServing) {
  ASSERT_EQ(SetCertificate(0, Cert("localhost.pem"), Cert("localhost.key")), 0);
  const int socketsBefore = CountSockets();
  const sim::LiveObjects before = host().Live();
  const struct {
    std::string what;
    std::string bytes;  // sent, then the client closes
  } cases[] = {
      {"plain-text client", "GET / HTTP/1.0\r\nHost: localhost\r\n\r\n"},
      {"closes at once", ""},
      {"garbage", Pattern(3000, 3)},
      {"truncated record", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + Pattern(40, 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::uint16_t port = 0;
    StreamRecord* first = Listen(0, port);
    const std::int32_t firstHandle = HandleOf(first);
    StreamRecord* second = Listen(0, port);
    ASSERT_NE(second, nullptr);
    const std::int32_t secondHandle = HandleOf(second);
    const int bad = RawConnect(port);
    ASSERT_GE(bad, 0);
    if (!c.bytes.empty()) PeerSend(bad, c.bytes.data(), c.bytes.size());
    ShutdownPeerSend(bad);
    EXPECT_EQ(WaitState(first, kClosedByPeer), kAborted) << "a handshake that cannot finish is 20";
    EXPECT_NE(ErrorText(firstHandle).first, 0) << "with its reason";
    ClosePeer(bad);
    EXPECT_EQ(PollStream(second, 0), kListening);
    auto client = PythonClient(port, "localhost");
    ASSERT_EQ(WaitState(second, kConnected), kConnected);
    ServeExchange(second);
    EXPECT_EQ(PollWhilePeerWorks(nullptr, *client).rfind("ok", 0), 0u);
    EXPECT_EQ(ReleaseHandle(firstHandle, 0), 0);
    EXPECT_EQ(ReleaseHandle(secondHandle, 0), 0);
    // The shared listening socket lingers; a release with mode 2 closes it.
    EXPECT_EQ(ReleaseHandle(HandleOf(Listen(0, port)), 2), 0);
  }
  EXPECT_EQ(CountSockets(), socketsBefore);
  ExpectSameLive(before, host().Live(), "bad clients");
}

TEST_F(TlsTest, ClientThatClosesMidHandshakeEndsTheServerStream) {
  ASSERT_EQ(SetCertificate(0, Cert("localhost.pem"), Cert("localhost.key")), 0);
  std::uint16_t port = 0;
  StreamRecord* record = Listen(0, port);
  // A client that sends its hello and goes before the server's answer.
  PeerProcess client("exec python3 " + PeerScript() + " hello " + std::to_string(port));
  EXPECT_EQ(client.ReadLine(), "sent");
  EXPECT_EQ(WaitState(record, kClosedByPeer), kAborted);
  EXPECT_NE(ErrorText(HandleOf(record)).second.find("unexpected eof while reading"), std::string::npos);
}

// A TLS 1.3 server writes its session tickets once it has read the
// client's Finished, and a client that is done by then may already have
// gone: its system refuses them (a reset, or a broken pipe once its end
// was seen). OpenSSL takes such tickets as sent, and so does the stream:
// it is connected (8), the bytes the client sent before it went are read,
// and the refusal is no reason of the stream's.
TEST_F(TlsTest, SessionTicketsThatMeetAClientThatHasGoneChangeNothing) {
  ASSERT_EQ(SetCertificate(0, Cert("localhost.pem"), Cert("localhost.key")), 0);
  for (const int code : {ECONNRESET, EPIPE}) {
    SCOPED_TRACE(code);
    std::uint16_t port = 0;
    StreamRecord* server = Listen(0, port);
    ASSERT_NE(server, nullptr);
    StreamRecord* client = OpenClientStream("localhost", port, 0, 0x800, 0, 0);
    Insert(client);
    ASSERT_NE(client, nullptr);
    // The server is polled only while the client is not done: it has not
    // read the client's Finished when the sends start to fail.
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    while (PollStream(client, 0) < kConnected && Clock::now() < deadline) {
      PollStream(server, 0);
      ::usleep(1000);
    }
    ASSERT_EQ(client->State(), kConnected);
    ASSERT_EQ(server->State(), kTlsAccepting);
    ASSERT_EQ(RawSend(client, "request\n", 8, true), 0);
    platform::FailSystemCallWithCode(platform::SystemCall::kSend, 1, code, 0);
    const std::uint64_t failedBefore = platform::SystemCallFailures(platform::SystemCall::kSend);
    EXPECT_EQ(WaitState(server, kConnected), kConnected);
    EXPECT_GT(platform::SystemCallFailures(platform::SystemCall::kSend), failedBefore) << "the tickets were refused";
    platform::ClearSystemCallFailures();
    EXPECT_EQ(ReceiveLine(server), "request\n");
    EXPECT_EQ(server->State(), kConnected);
    EXPECT_EQ(server->SocketError(), 0);
    EXPECT_EQ(ReleaseHandle(HandleOf(client), -1), 0);
    EXPECT_EQ(ReleaseHandle(HandleOf(server), -1), 0);
  }
}

// --- How a handshake ends ---

// Ends the raw socket: "fin" (its end of the stream) or "reset" (RST).
void EndRaw(int fd, const std::string& how) {
  if (how == "reset") {
    ResetPeer(fd);
    return;
  }
  ShutdownPeerSend(fd);
  ClosePeer(fd);
}

// Whichever side a stream is on and however its handshake stops (the peer
// ends or resets the connection, or sends a fatal alert), a handshake that
// can never finish ends in 20, never in 14 (the clean close), with the
// reason in UVO_TLSErrorText.
TEST_F(TlsTest, AHandshakeThatCannotFinishIsAnAbortWithItsReasonOnEitherSide) {
  const struct {
    std::string how, reason;
  } ends[] = {
      {"fin", "unexpected eof while reading"},
      // Wine shows a reset as the peer's end (docs/porting.md); OpenSSL's
      // text of Windows' own code is not checked.
#ifdef _WIN32
      {"reset", UnderWine() ? "unexpected eof while reading" : ""},
#else
      {"reset", "Connection reset by peer"},
#endif
  };
  // A client whose server takes its hello and goes.
  for (const auto& e : ends) {
    SCOPED_TRACE("client, server's " + e.how);

    RawListener listener;
    StreamRecord* record = OpenClientStream("localhost", listener.port, 0, 0x800, 0, 0);
    const std::int32_t handle = Insert(record);
    // The stream is polled meanwhile: where the name is looked up in the
    // background (Windows' hosts file), its connect starts at a poll.
    SetPeerNonBlocking(listener.fd, true);
    int peer = -1;
    for (const auto until = Clock::now() + std::chrono::seconds(10); peer < 0 && Clock::now() < until;) {
      PollStream(record, 0);
      peer = listener.Accept();
      if (peer < 0) ::usleep(2000);
    }
    ASSERT_GE(peer, 0);
    SetPeerNonBlocking(peer, false);
    std::string hello;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (hello.empty() && Clock::now() < deadline) {
      PollStream(record, 0);
      ::usleep(2000);
      hello = ReadNow(peer);
    }
    ASSERT_FALSE(hello.empty()) << "the client hello";
    EndRaw(peer, e.how);
    EXPECT_EQ(WaitState(record, kClosedByPeer), kAborted);
    EXPECT_NE(ErrorText(handle).second.find(e.reason), std::string::npos) << ErrorText(handle).second;
    EXPECT_EQ(ReleaseHandle(handle, 0), 0);
  }
  // A server whose client sends part of its hello and goes.
  ASSERT_EQ(SetCertificate(0, Cert("localhost.pem"), Cert("localhost.key")), 0);
  const std::string partialHello = std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + Pattern(40, 5);
  for (const auto& e : ends) {
    SCOPED_TRACE("server, client's " + e.how);

    std::uint16_t port = 0;
    StreamRecord* record = Listen(0, port);
    const int client = RawConnect(port);
    ASSERT_GE(client, 0);
    ASSERT_EQ(PeerSend(client, partialHello.data(), partialHello.size()),
              static_cast<long long>(partialHello.size()));
    EXPECT_EQ(WaitState(record, kTlsAccepting), kTlsAccepting) << "accepted, the hello incomplete";
    EndRaw(client, e.how);
    EXPECT_EQ(WaitState(record, kClosedByPeer), kAborted);
    const std::string text = ErrorText(HandleOf(record)).second;
    EXPECT_NE(text.find(e.reason), std::string::npos) << text;
    EXPECT_EQ(ReleaseHandle(HandleOf(record), 2), 0);
  }
  // A server whose client refuses its certificate: the client's alert.
  std::uint16_t port = 0;
  StreamRecord* record = Listen(0, port);
  PeerProcess client("exec openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -CAfile " +
                     Cert("selfsigned.pem") + " -verify_return_error -brief < /dev/null");
  EXPECT_EQ(WaitState(record, kClosedByPeer), kAborted);
  const std::string text = ErrorText(HandleOf(record)).second;
  EXPECT_NE(text.find("alert unknown ca"), std::string::npos) << text;
  EXPECT_NE(client.Wait(), 0);
}

// --- Servers a client must refuse ---

// A server that sends no certificate (an anonymous suite) is never
// accepted, whatever the cipher list allows and whether its key is pinned:
// a client never offers such a suite, and a connection that negotiated one
// all the same (its list set below UVO) is refused once the handshake is
// done.
TEST_F(TlsTest, AServerWithoutACertificateIsRefusedWhateverTheCipherListOrPin) {
  const std::string pin = CommandOutput("openssl x509 -in " + Cert("localhost.pem") +
                                        " -pubkey -noout | openssl pkey -pubin -outform DER |"
                                        " openssl dgst -sha256 -r | cut -c1-64").substr(0, 64);
  const struct {
    std::string what, host;
    bool pinned, belowUvo;
    std::string reason;
  } cases[] = {
      {"cipher list", "localhost", false, false, "alert handshake failure"},
      {"cipher list, pinned", "localhost", true, false, "alert handshake failure"},
      {"anonymous suite negotiated", "localhost", false, true, "peer did not return a certificate"},
      {"anonymous suite negotiated, pinned, no name", "", true, true, "peer did not return a certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint16_t port = [] {
      RawListener probe;
      return probe.port;
    }();
    PeerProcess server("exec openssl s_server -accept 127.0.0.1:" + std::to_string(port) +
                       " -nocert -cipher 'aNULL:@SECLEVEL=0'");
    ASSERT_FALSE(server.WaitFor("ACCEPT").empty());
    StreamRecord* record = OpenClientStream("127.0.0.1", port, 0, 0, 0, 0);
    const std::int32_t handle = Insert(record);
    ASSERT_EQ(WaitState(record, kConnected), kConnected);
    ASSERT_EQ(Invoke(commands::UVO_StreamStartTLS, {handle, 0, c.host, 0}), 0);
    ASSERT_EQ(Invoke(commands::UVO_TLSSetCiphers, {handle, std::string("ALL:@SECLEVEL=0")}), 0);
    if (c.belowUvo) {
      SSL* connection = tls::ConnectionOf(*record);
      ASSERT_EQ(SSL_set_cipher_list(connection, "aNULL:@SECLEVEL=0"), 1);
    }
    if (c.pinned) {
      ASSERT_EQ(Invoke(commands::UVO_TLSPinServerKey, {handle, pin}), 0);
    }
    EXPECT_EQ(WaitState(record, kConnected), kAborted);
    const auto [code, text] = ErrorText(handle);
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    EXPECT_EQ(TlsInfo(handle).result, -3);
    EXPECT_EQ(ReleaseHandle(handle, 0), 0);
  }
}

// --- Fatal errors of an established session ---

// The session is dead once the peer sent a fatal alert or a record that
// does not belong to it (plain bytes injected on the path), whatever TCP
// still does: 20 with the reason, never 14 and never 8.
TEST_F(TlsTest, AFatalAlertOrAForeignRecordAbortsAnEstablishedSession) {
  {
    SCOPED_TRACE("a server that demands a client certificate");
    PeerProcess server("exec python3 " + PeerScript() + " demand " + Cert("localhost.pem") + " " +
                       Cert("localhost.key") + " " + Cert("ca.pem"));
    const auto port = static_cast<std::uint16_t>(std::atoi(server.ReadLine().c_str()));
    ASSERT_NE(port, 0);
    StreamRecord* record = OpenClientStream("localhost", port, 0, 0x800, 0, 0);
    const std::int32_t handle = Insert(record);
    // TLS 1.3: the client is done with its Finished; the alert comes after.
    EXPECT_EQ(WaitState(record, kClosedByPeer, 10000), kAborted);
    const std::string text = ErrorText(handle).second;
    EXPECT_NE(text.find("alert certificate required"), std::string::npos) << text;
    EXPECT_EQ(server.ReadLine().rfind("error", 0), 0u);
    EXPECT_EQ(ReleaseHandle(handle, 0), 0);
  }
  {
    SCOPED_TRACE("plain bytes after a record");
    PeerProcess server("exec python3 " + PeerScript() + " inject " + Cert("localhost.pem") + " " +
                       Cert("localhost.key"));
    const auto port = static_cast<std::uint16_t>(std::atoi(server.ReadLine().c_str()));
    ASSERT_NE(port, 0);
    StreamRecord* record = OpenClientStream("localhost", port, 0, 0x800, 0, 0);
    const std::int32_t handle = Insert(record);
    ASSERT_EQ(WaitState(record, kConnected), kConnected) << ErrorText(handle).second;
    EXPECT_EQ(Receive(record, 6), "ready\n");
    // The peer keeps its end open: only the session can end the stream.
    EXPECT_EQ(WaitState(record, kClosedByPeer, 10000), kAborted);
    EXPECT_NE(ErrorText(handle).first, 0);
    EXPECT_EQ(Receive(record, 1, 200), "") << "nothing of the plain bytes is delivered";
    EXPECT_EQ(ReleaseHandle(handle, 0), 0);
    EXPECT_EQ(server.ReadLine(), "done");
  }
}

// --- Trust ---

#ifndef _WIN32  // no FIFOs on Windows
// Writes into each FIFO from 8 s on, for as long as it lives, whenever
// someone has it open for reading: a reader that waited on one goes on
// then, so a wait shows as time in a test, never as a hang.
class FifoWatchdog {
 public:
  explicit FifoWatchdog(std::vector<std::string> fifos)
      : fifos_(std::move(fifos)), thread_([this] { Run(); }) {}
  ~FifoWatchdog() {
    stop_ = true;
    thread_.join();
  }

 private:
  void Run() {
    const auto start = Clock::now();
    while (!stop_) {
      ::usleep(20000);
      if (Clock::now() - start < std::chrono::seconds(8)) continue;
      for (const std::string& fifo : fifos_) {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) continue;
        (void)!::write(fd, "x\n", 2);
        ::close(fd);
      }
    }
  }
  std::vector<std::string> fifos_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// OpenSSL's default trust (SSL_CERT_FILE, SSL_CERT_DIR) is read by UVO as
// a trust set with UVO_TLSSetTrust is: a FIFO there, as the file or under
// the authority's hash name in the folder, is passed over at once, and an
// authority behind it in the folder still counts.
TEST_F(TlsTest, FifosInTheDefaultTrustArePassedOverAtOnce) {
  const std::string folder = MakeTempFolder("/tmp/uvo-trust-");
  const std::string fifoFile = folder + "/ca.pem", hashed = folder + "/certs";
  ASSERT_EQ(::mkfifo(fifoFile.c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(hashed.c_str(), 0700), 0);
  const std::string hash = CommandOutput("openssl x509 -hash -noout -in " + Cert("ca.pem")).substr(0, 8);
  const std::string fifoEntry = hashed + "/" + hash + ".0";
  ASSERT_EQ(::mkfifo(fifoEntry.c_str(), 0600), 0);
  std::filesystem::copy_file(Cert("ca.pem"), hashed + "/" + hash + ".1");
  const FifoWatchdog watchdog({fifoFile, fifoEntry});
  const struct {
    std::string what, dir;
    std::int32_t state;
  } cases[] = {
      {"the file a FIFO, the system's folder", "", kAborted},
      {"the file a FIFO, a folder with a FIFO before the authority", hashed, kConnected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetVariable("SSL_CERT_FILE", fifoFile.c_str());
    if (c.dir.empty()) {
      UnsetVariable("SSL_CERT_DIR");
    } else {
      SetVariable("SSL_CERT_DIR", c.dir.c_str());
    }
    std::uint16_t port = 0;
    auto server = PythonServer("localhost.pem", "localhost.key", port);
    const auto t0 = Clock::now();
    StreamRecord* record = OpenClientStream("localhost", port, 0, 0x800, 0, 0);
    const std::int32_t handle = Insert(record);
    EXPECT_EQ(WaitState(record, c.state == kConnected ? kConnected : kAborted, 12000), c.state)
        << ErrorText(handle).second;
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(4)) << "nothing waited on a FIFO";
    if (c.state == kAborted) {
      EXPECT_NE(ErrorText(handle).second.find("unable to get local issuer certificate"), std::string::npos);
    }
    EXPECT_EQ(ReleaseHandle(handle, 0), 0);
  }
  UnsetVariable("SSL_CERT_DIR");
  std::filesystem::remove_all(folder);
}
#endif

// --- Certificates of a listening stream ---

// A listening stream's own certificate takes the place of a default one
// with another key at the first call; a pair that does not match leaves
// the default in force.
TEST_F(TlsTest, AStreamsOwnCertificateReplacesTheDefaultAtOnce) {
  ASSERT_EQ(SetCertificate(0, Cert("localhost.pem"), Cert("localhost.key")), 0);
  const struct {
    std::string cert, key;
    std::int32_t result;
    std::string presented;
  } cases[] = {
      {"alpha.pem", "alpha.key", 0, "CN = alpha.test"},
      {"alpha.pem", "localhost.key", -4, "CN = localhost"},
      {"combined.pem", "", 0, "CN = localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert + " " + c.key);
    std::uint16_t port = 0;
    StreamRecord* record = Listen(0, port);
    ASSERT_TRUE(tls::SessionOf(*record)->certificateReady);
    const std::int32_t handle = HandleOf(record);
    EXPECT_EQ(SetCertificate(handle, Cert(c.cert), c.key.empty() ? "" : Cert(c.key)), c.result);
    EXPECT_TRUE(tls::SessionOf(*record)->certificateReady);
    PeerProcess client("exec openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                       " -servername alpha.test -CAfile " + Cert("ca.pem") + " -brief -ign_eof < /dev/null");
    ASSERT_EQ(WaitState(record, kConnected), kConnected);
    EXPECT_NE(PeerCertificateSeen(client).find(c.presented), std::string::npos);
    EXPECT_EQ(ReleaseHandle(handle, 2), 0);
  }
}

}  // namespace
}  // namespace uvo::test
