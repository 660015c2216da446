// TLS figures, each beside a plain OpenSSL peer in the same run:
//  1. throughput from a UVO client stream to a UVO server stream on
//     loopback (RawSend into RawReceive, the path of UVO_StreamSendBLOB and
//     UVO_StreamReceiveBLOB), in one host process taking turns and between
//     two host processes, against an SSL_write/SSL_read loop over a loopback
//     socket pair with the same protocol and cipher, in one thread taking
//     turns and in two threads;
//
//   bench_tls [megabytes]   (default 1024 MiB)
//
// On Windows (run under Wine) the certificates are made on the build
// machine's side through the test launcher, and the peer's sockets are
// Windows Sockets 2.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench_support.h"
#include "loopback_sockets.h"
#include "host.h"
#include "system.h"
#include "host/host_bridge.h"
#include "net/network.h"
#include "net/socket_engine.h"
#include "net/stream_io.h"
#include "net/stream_send.h"
#include "net/stream_table.h"
#include "net/tls/tls_layer.h"
#include "net/tls_seam.h"
#include "platform/socket.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace uvo::net;
// This is the size of one write and one read in the turn-taking runs, and it is also passed when
// the UVO streams and the plain socket pair are opened, so both sides work with the same piece.
constexpr std::int32_t kPiece = 32768;
constexpr std::int32_t kLoopback = 0x7F000001;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string g_certificates;

std::string Cert(const char* name) { return g_certificates + "/" + name; }

// The random suffix keeps two runs at the same time out of each other's directory. This has to
// come before any TLS context is made, because the contexts read both the files and the
// environment variable set at the end.
void MakeCertificates() {
  std::random_device random;
  g_certificates = "/tmp/uvo_bench_tls_" + std::to_string(random());
  std::filesystem::create_directories(g_certificates);
  const std::string command =
      std::string(UVO_SOURCE_DIR) + "/tests/support/make_test_certificates.sh " + g_certificates + " > /dev/null";
  // No handshake could succeed without the certificates, so there is nothing to measure after a
  // failure.
  if (uvo::sim::system::RunShell(command) != 0) std::abort();
#ifdef _WIN32
  _putenv_s("SSL_CERT_FILE", Cert("ca.pem").c_str());
#else
  // SSL_CTX_set_default_verify_paths reads this variable, which is how the plain client comes to
  // accept the test authority. The last argument replaces a value the user may already have set.
  setenv("SSL_CERT_FILE", Cert("ca.pem").c_str(), 1);
#endif
}

// Called last, because every pair loads its certificate and key from these files again.
void RemoveCertificates() { uvo::sim::system::RunShell("rm -rf " + g_certificates); }

// Asks the socket itself which port it is bound to, so that the client can be pointed at the
// listener. The address is fetched only because the call returns both.
std::uint16_t PortOf(StreamRecord* record) {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  uvo::platform::LocalAddress(record->Socket(), address, port);
  return port;
}

// A connected pair of UVO TLS records (client, accepted server).
std::pair<StreamRecord*, StreamRecord*> UvoTlsPair() {
  // Repeated for each pair and done before the listener opens, as ResetNetwork restarts the TLS
  // layer between two runs.
  uvo::tls::LoadCertificate(nullptr, Cert("localhost.pem"), Cert("localhost.key"), "", "");
  StreamRecord* server = OpenListeningStream(0, kPiece, 0x800, kLoopback, 0);
  StreamRecord* client = OpenClientStream("localhost", PortOf(server), kPiece, 0x800, 0, 0);
  if (server == nullptr || client == nullptr) std::abort();
  InsertStream(server);
  InsertStream(client);
  for (;;) {
    // Both are polled every round: each one's handshake waits for the other.
    const std::int32_t serverState = PollStream(server, 0);
    const std::int32_t clientState = PollStream(client, 0);
    if (serverState == kConnected && clientState == kConnected) break;
    // A state above kConnected counts as failure. One below it means the handshake is still under
    // way, and the loop goes round again.
    if (serverState > kConnected || clientState > kConnected) std::abort();
    // A short pause instead of a busy loop. It costs the figures nothing, since the callers start
    // their clock after the pair is connected.
    usleep(100);
  }
  return {client, server};
}

// Ends each UVO run: the runs do not close their two streams themselves, so the records must not
// be used after this. State is reset and TLS started again in the same order as in main, so that
// the next run begins as the first did.
void ResetNetwork() {
  ShutdownNetwork();
  ResetNetworkState();
  uvo::tls::StartTls();
}

// One thread plays both ends: each round sends at most one piece and then receives once. Returns
// bytes per second.
double UvoOneProcess(std::int64_t total, std::string& cipher) {
  auto [client, server] = UvoTlsPair();
  // The cipher is known only once the handshake is over, which UvoTlsPair guarantees.
  cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(uvo::tls::ConnectionOf(*client)));
  const std::string piece(kPiece, 'u');
  // One handle serves all rounds and is disposed of after the clock has stopped.
  uvo::abi::HostHandle handle = nullptr;
  std::int64_t sent = 0, received = 0;
  const auto start = Clock::now();
  // The loop ends on bytes received, not bytes sent, so data still on its way after the last send
  // is waited for and counted.
  while (received < total) {
    if (sent < total) {
      // Totals are whole MiB, and 1 MiB is exactly 32 pieces of 32768 bytes, so with main's totals
      // the last piece is a full one too.
      const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(kPiece, total - sent));
      if (RawSend(client, piece.data(), n, false) != 0) std::abort();
      sent += n;
    }
    // Zero is no error here: nothing was ready, and the next round tries again.
    const std::int32_t n = RawReceive(server, &handle, 0);
    if (n < 0) std::abort();
    received += n;
  }
  const double seconds = Seconds(start);
  uvo::host::HostDisposeHandle(handle);
  ResetNetwork();
  return static_cast<double>(total) / seconds;
}

// The receiver runs as a host process of its own while the calling one sends. It captures this
// function's locals by reference, so it has to be joined before they go out of scope.
double UvoTwoProcesses(uvo::sim::Host& host, std::int64_t total) {
  auto [client, server] = UvoTlsPair();
  // 1048576 bytes for each send, 32 times the piece of the turn-taking run. A total of 1024 MiB
  // takes 1024 sends.
  const std::string piece(1 << 20, 'u');
  std::int64_t received = 0;
  const auto start = Clock::now();
  // The server is copied by name because a lambda cannot capture a structured binding before
  // C++20.
  const int receiver = host.Processes().Spawn([&, server = server] {
    uvo::abi::HostHandle handle = nullptr;
    while (received < total) {
      const std::int32_t n = RawReceive(server, &handle, 0);
      if (n < 0) std::abort();
      // An empty receive gives the turn away, so that the sender can put more on the wire.
      if (n == 0) uvo::host::HostYield();
      received += n;
    }
    uvo::host::HostDisposeHandle(handle);
  });
  for (std::int64_t sent = 0; sent < total;) {
    const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(piece.size(), total - sent));
    if (RawSend(client, piece.data(), n, false) != 0) std::abort();
    sent += n;
  }
  // Joined before the clock is read, so that the time covers the last byte received, and before
  // ResetNetwork, so that the receiver's stream is still there while it reads.
  host.Processes().Join(receiver);
  const double seconds = Seconds(start);
  ResetNetwork();
  return static_cast<double>(total) / seconds;
}

// --- The plain OpenSSL peer ---

struct PlainTls {
  // Both contexts are owned here. SSL_new takes a reference of its own to its context, so an SSL
  // object stays valid whichever is freed first.
  SSL_CTX* serverContext = nullptr;
  SSL_CTX* clientContext = nullptr;
  PlainTls() {
    serverContext = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(serverContext, Cert("localhost.pem").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(serverContext, Cert("localhost.key").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_session_cache_mode(serverContext, SSL_SESS_CACHE_OFF);
    // Without tickets the server sends nothing after the handshake. The client in both plain runs
    // only writes, so a ticket would sit unread in its socket.
    SSL_CTX_set_num_tickets(serverContext, 0);
    clientContext = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_default_verify_paths(clientContext);
    // With this the handshake fails unless the server's chain leads to the authority named in
    // SSL_CERT_FILE.
    SSL_CTX_set_verify(clientContext, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_session_cache_mode(clientContext, SSL_SESS_CACHE_OFF);
  }
  ~PlainTls() {
    SSL_CTX_free(serverContext);
    SSL_CTX_free(clientContext);
  }
};

// A connected pair of blocking SSL objects (client, server).
std::pair<SSL*, SSL*> PlainPair(PlainTls& tls, int& in, int& out) {
  // The client writes to out and the server reads from in. The caller gets both numbers back
  // because it has to close them.
  std::tie(out, in) = uvo::bench::ConnectedPair(kPiece);
  SSL* client = SSL_new(tls.clientContext);
  SSL* server = SSL_new(tls.serverContext);
  // Sets the name the certificate is checked against. The next line sends the same name to the
  // server, which is a separate matter to OpenSSL.
  SSL_set1_host(client, "localhost");
  SSL_set_tlsext_host_name(client, "localhost");
  SSL_set_fd(client, out);
  SSL_set_fd(server, in);
  // The sockets still block, and each side of the handshake waits for the other's messages, so one
  // thread doing both calls in turn would hang in the first.
  std::thread accepting([server] {
    if (SSL_accept(server) != 1) std::abort();
  });
  if (SSL_connect(client) != 1) std::abort();
  accepting.join();
  return {client, server};
}

double PlainOneThread(std::int64_t total, std::string& cipher) {
  PlainTls tls;
  int in = -1, out = -1;
  auto [client, server] = PlainPair(tls, in, out);
  cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(client));
  // Only now, after the handshake, which relies on blocking calls. With one thread holding both
  // ends, a blocking read of an empty socket would never return.
  uvo::bench::SetNonBlocking(out);
  uvo::bench::SetNonBlocking(in);
  std::vector<char> piece(kPiece, 'p'), buffer(kPiece);
  std::int64_t sent = 0, received = 0;
  const auto start = Clock::now();
  while (received < total) {
    if (sent < total) {
      // A write that cannot go through leaves sent unchanged, so the next round repeats the call
      // with the same buffer and length, as OpenSSL requires of a retried write.
      const int n = SSL_write(client, piece.data(), static_cast<int>(std::min<std::int64_t>(kPiece, total - sent)));
      if (n > 0) sent += n;
    }
    // Reads until nothing more comes, which makes room in the socket for the next write.
    for (;;) {
      const int r = SSL_read(server, buffer.data(), static_cast<int>(buffer.size()));
      if (r <= 0) break;
      received += r;
    }
  }
  const double seconds = Seconds(start);
  // SSL_set_fd leaves the socket with the caller, so freeing the SSL objects does not close it and
  // both are closed separately.
  SSL_free(client);
  SSL_free(server);
  uvo::bench::CloseSocket(in);
  uvo::bench::CloseSocket(out);
  return static_cast<double>(total) / seconds;
}

// The sockets stay blocking here: a full one holds up the writer and an empty one the reader, so
// neither loop needs a retry.
double PlainTwoThreads(std::int64_t total) {
  PlainTls tls;
  int in = -1, out = -1;
  auto [client, server] = PlainPair(tls, in, out);
  const auto start = Clock::now();
  std::thread reader([&, server = server] {
    std::vector<char> buffer(kPiece);
    std::int64_t received = 0;
    while (received < total) {
      const int r = SSL_read(server, buffer.data(), static_cast<int>(buffer.size()));
      // The reader stops by itself at the total, so an end or error before that means lost data.
      if (r <= 0) std::abort();
      received += r;
    }
  });
  const std::string piece(1 << 20, 'p');
  for (std::int64_t sent = 0; sent < total;) {
    const int n = static_cast<int>(std::min<std::int64_t>(piece.size(), total - sent));
    // On a blocking socket, without partial writes enabled, success means all n bytes were
    // written. OpenSSL cuts 1 MiB into 64 records of at most 16384 bytes.
    if (SSL_write(client, piece.data(), n) != n) std::abort();
    sent += n;
  }
  reader.join();
  const double seconds = Seconds(start);
  SSL_free(client);
  SSL_free(server);
  uvo::bench::CloseSocket(in);
  uvo::bench::CloseSocket(out);
  return static_cast<double>(total) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::int64_t megabytes = argc > 1 ? std::atoll(argv[1]) : 1024;
  // The argument counts in MiB: 1024 becomes 1073741824 bytes. The rates below are printed in
  // units of 1000000 bytes.
  const std::int64_t total = megabytes << 20;
  MakeCertificates();
  uvo::sim::Host& host = uvo::bench::Host();
  // Stored before the runs, which call host functions such as HostYield directly and not through a
  // command.
  uvo::host::StoreHostCallback(uvo::sim::Host::Callback());
  OPENSSL_init_ssl(0, nullptr);
  ResetNetworkState();
  uvo::tls::StartTls();

  {
    std::string uvoCipher, plainCipher;
    const double uvoOne = UvoOneProcess(total, uvoCipher);
    const double plainOne = PlainOneThread(total, plainCipher);
    std::printf("cipher: UVO %s, peer %s\n", uvoCipher.c_str(), plainCipher.c_str());
    // A ratio above 1 means UVO was faster than the peer.
    std::printf("%-52s UVO %8.1f MB/s   peer %8.1f MB/s   ratio %.2f\n", "TLS throughput, one process taking turns",
                uvoOne / 1e6, plainOne / 1e6, uvoOne / plainOne);
    const double uvoTwo = UvoTwoProcesses(host, total);
    const double plainTwo = PlainTwoThreads(total);
    std::printf("%-52s UVO %8.1f MB/s   peer %8.1f MB/s   ratio %.2f\n", "TLS throughput, two processes / threads",
                uvoTwo / 1e6, plainTwo / 1e6, uvoTwo / plainTwo);
  }
  ShutdownNetwork();
  RemoveCertificates();
  return 0;
}
