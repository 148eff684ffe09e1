// vorn_sync_double: the reading sync-server double as a process, for tests
// outside the C++ suites (the browser tests). Listens on 127.0.0.1 at a free
// port and prints it as the first line of standard output; ends on SIGTERM,
// SIGINT or when standard input closes.
//
//   vorn_sync_double [--token T] [--delay-ms N] [--list-delay-ms N]
//
// It holds two parsed articles, "d1" with the picture "p1.png" and "d2";
// --delay-ms slows every article request by N ms (so a run's progress can be
// watched), --list-delay-ms the list. See tests/support/sync_server.hpp for the routes.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "tests/support/sync_server.hpp"

int main(int argc, char** argv) {
  std::string token = "e2e-token";
  long delay_ms = 0;
  long list_delay_ms = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--token") == 0 && i + 1 < argc) {
      token = argv[++i];
    } else if (std::strcmp(argv[i], "--delay-ms") == 0 && i + 1 < argc) {
      delay_ms = std::atol(argv[++i]);
    } else if (std::strcmp(argv[i], "--list-delay-ms") == 0 && i + 1 < argc) {
      list_delay_ms = std::atol(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--token T] [--delay-ms N] [--list-delay-ms N]\n", argv[0]);
      return 2;
    }
  }
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  vorn::testing::SyncServer server(token);
  server.add_article(vorn::testing::server_article("d1", "https://news.example.net/one", "同步来的第一篇", 120, 2000, "p1.png"));
  server.add_article(vorn::testing::server_article("d2", "https://news.example.net/two", "同步来的第二篇", 80, 1900));
  server.add_image("d1", "p1.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, '\0'));
  if (delay_ms > 0) server.set_delay("/articles/", std::chrono::milliseconds(delay_ms));
  if (list_delay_ms > 0) server.set_delay("/articles", std::chrono::milliseconds(list_delay_ms));
  std::cout << server.port() << std::endl;

  std::thread([] {
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    ::kill(::getpid(), SIGTERM);
  }).detach();
  int received = 0;
  sigwait(&stop_signals, &received);
  return 0;
}
