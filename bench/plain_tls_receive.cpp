// The plain OpenSSL client loop that bench/tls_receive_bench.lua sets beside
// UVO_StreamReceiveBLOB and UVO_StreamReceiveFile: a blocking socket, one
// TLS handshake that verifies the server against the authority given, then
// SSL_read of 32768 bytes at a time (what UVO asks per pass) until the
// peer's close, into memory (a growing buffer) or into a file.
//
//   bench_plain_tls_receive PORT CA-FILE memory|FILE-PATH
//
// Connects to 127.0.0.1:PORT as "localhost", prints "bytes N" at the end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s PORT CA-FILE memory|FILE-PATH\n", argv[0]);
    return 2;
  }
  const bool toMemory = std::strcmp(argv[3], "memory") == 0;
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
  if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    return 1;
  }
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_load_verify_locations(context, argv[2], nullptr) != 1) {
    ERR_print_errors_fp(stderr);
    return 1;
  }
  SSL* ssl = SSL_new(context);
  SSL_set_fd(ssl, socket);
  SSL_set_tlsext_host_name(ssl, "localhost");
  SSL_set1_host(ssl, "localhost");
  if (SSL_connect(ssl) != 1) {
    ERR_print_errors_fp(stderr);
    return 1;
  }
  int out = -1;
  if (!toMemory) {
    out = ::open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) {
      std::perror(argv[3]);
      return 1;
    }
  }
  std::vector<char> chunk(32768);
  std::vector<char> memory;
  long long total = 0;
  for (;;) {
    const int n = SSL_read(ssl, chunk.data(), static_cast<int>(chunk.size()));
    if (n <= 0) {
      const int error = SSL_get_error(ssl, n);
      if (error == SSL_ERROR_ZERO_RETURN) break;
      std::fprintf(stderr, "SSL_read: error %d\n", error);
      ERR_print_errors_fp(stderr);
      return 1;
    }
    total += n;
    if (toMemory) {
      memory.insert(memory.end(), chunk.data(), chunk.data() + n);
    } else if (::write(out, chunk.data(), static_cast<std::size_t>(n)) != n) {
      std::perror("write");
      return 1;
    }
  }
  if (out >= 0) ::close(out);
  SSL_free(ssl);
  SSL_CTX_free(context);
  ::close(socket);
  std::printf("bytes %lld\n", total);
  return 0;
}
