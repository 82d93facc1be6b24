// Opens N keep-alive connections to 127.0.0.1:PORT, makes one request on
// each, then holds them all open and idle for SECONDS before closing.
//   bench_idle_connections N PORT SECONDS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

// Loads a local server with idle keep-alive connections. They are opened one after another, and
// each must send its request and receive some answer bytes before the next is opened, so the hold
// starts only once all have been served. Any socket failure ends the program with status 1,
// leaving the open descriptors to process exit.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s N PORT SECONDS\n", argv[0]);
    return 2;
  }
  const int count = std::atoi(argv[1]);
  const int port = std::atoi(argv[2]);
  const int seconds = std::atoi(argv[3]);
  const std::string request = "GET /get?path=small.bin HTTP/1.1\r\nHost: bench\r\n\r\n";
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::perror("connect");
      return 1;
    }
    if (::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
      std::perror("send");
      return 1;
    }
    char buf[4096];
    if (::recv(fd, buf, sizeof buf, 0) <= 0) {
      std::perror("recv");
      return 1;
    }
    fds.push_back(fd);
  }
  std::printf("holding %d idle connections\n", count);
  // Piped stdout is block-buffered; without the flush, a waiting script would see the line only
  // after the sleep.
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  for (int fd : fds) ::close(fd);
  return 0;
}
