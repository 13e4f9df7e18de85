// The fake `docker` that tests put on PATH: hands each call to the call
// server of fake_docker.py (one per fixture directory and user, started by
// the first call) and ends as the call ends. Starting the Python interpreter
// for every call costs far more than the call; a client this small costs
// little. When no server can be had, the call runs in a fresh interpreter as
// before.
//
// Only the C library is used, so that the program starts fast and carries no
// sanitizer runtime of its own.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#ifndef TAVRIN_FAKEDOCKER_SCRIPT
#error "TAVRIN_FAKEDOCKER_SCRIPT must name fake_docker.py"
#endif

extern char** environ;

namespace {

constexpr const char* kPython = "/usr/bin/python3";
int gConn = -1;

// The call in a fresh interpreter, as without a server.
[[noreturn]] void runAlone(int argc, char** argv) {
  char** args = static_cast<char**>(calloc(static_cast<size_t>(argc) + 5, sizeof(char*)));
  if (args == nullptr) _exit(125);
  int n = 0;
  args[n++] = const_cast<char*>("python3");
  args[n++] = const_cast<char*>("-E");
  args[n++] = const_cast<char*>("-S");
  args[n++] = const_cast<char*>(TAVRIN_FAKEDOCKER_SCRIPT);
  for (int i = 1; i < argc; ++i) args[n++] = argv[i];
  execv(kPython, args);
  fprintf(stderr, "fake docker: exec %s: %s\n", kPython, strerror(errno));
  _exit(127);
}

// A growing byte buffer of NUL-ended fields.
struct Buffer {
  char* data = nullptr;
  size_t len = 0;
  size_t cap = 0;
  bool add(const char* s) {
    const size_t n = strlen(s) + 1;
    if (len + n > cap) {
      size_t want = cap == 0 ? 4096 : cap * 2;
      while (want < len + n) want *= 2;
      char* grown = static_cast<char*>(realloc(data, want));
      if (grown == nullptr) return false;
      data = grown;
      cap = want;
    }
    memcpy(data + len, s, n);
    len += n;
    return true;
  }
  bool addNumber(long v, const char* fmt) {
    char text[32];
    snprintf(text, sizeof text, fmt, v);
    return add(text);
  }
};

int connectTo(const char* path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (strlen(path) >= sizeof addr.sun_path) return -1;
  strcpy(addr.sun_path, path);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Starts the server in a session of its own, detached from this call.
void startServer(const char* sock, const char* logPath) {
  const pid_t mid = fork();
  if (mid < 0) return;
  if (mid == 0) {
    setsid();
    if (fork() != 0) _exit(0);
    const int null = open("/dev/null", O_RDWR);
    const int log = open(logPath, O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(null, 0);
    dup2(null, 1);
    dup2(log >= 0 ? log : null, 2);
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    execl(kPython, "python3", "-E", "-S", TAVRIN_FAKEDOCKER_SCRIPT, "--serve", sock, static_cast<char*>(nullptr));
    _exit(127);
  }
  while (waitpid(mid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// A connection to this directory's server, started when there is none; -1
// when none can be had.
int serverFor(const char* dir) {
  char sock[4096];
  char lock[4096];
  char log[4096];
  const unsigned uid = getuid();
  snprintf(sock, sizeof sock, "%s/server-%u.sock", dir, uid);
  snprintf(lock, sizeof lock, "%s/server-%u.lock", dir, uid);
  snprintf(log, sizeof log, "%s/server-%u.log", dir, uid);
  int fd = connectTo(sock);
  if (fd >= 0) return fd;
  const int lk = open(lock, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lk < 0) return -1;
  while (flock(lk, LOCK_EX) != 0 && errno == EINTR) {
  }
  fd = connectTo(sock);
  if (fd < 0) {
    struct stat st{};
    if (stat(sock, &st) == 0) unlink(sock);  // a server that ended left it
    startServer(sock, log);
    const timespec pause{0, 5 * 1000 * 1000};
    for (int i = 0; i < 2000 && fd < 0; ++i) {
      nanosleep(&pause, nullptr);
      fd = connectTo(sock);
    }
  }
  close(lk);  // releases the lock
  return fd;
}

bool sendCall(int fd, int argc, char** argv) {
  Buffer b;
  char cwd[8192];
  const mode_t mask = umask(0);
  umask(mask);
  bool ok =
      b.add(getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/") && b.addNumber(mask, "%lo") && b.addNumber(argc - 1, "%ld");
  for (int i = 1; ok && i < argc; ++i) ok = b.add(argv[i]);
  long envc = 0;
  for (char** e = environ; *e != nullptr; ++e) ++envc;
  ok = ok && b.addNumber(envc, "%ld");
  for (char** e = environ; ok && *e != nullptr; ++e) ok = b.add(*e);
  if (!ok || b.len > UINT32_MAX) return false;

  // The standard streams; a closed one becomes /dev/null, as for a child.
  int fds[3];
  for (int i = 0; i < 3; ++i) {
    fds[i] = fcntl(i, F_GETFD) >= 0 ? i : open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fds[i] < 0) return false;
  }
  unsigned char head[8] = {'F', 'D', 'K', '1'};
  const uint32_t size = static_cast<uint32_t>(b.len);
  for (int i = 0; i < 4; ++i) head[4 + i] = static_cast<unsigned char>(size >> (24 - 8 * i));
  iovec iov{head, sizeof head};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof fds);
  memcpy(CMSG_DATA(c), fds, sizeof fds);
  ssize_t n;
  while ((n = sendmsg(fd, &msg, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof head)) return false;
  for (size_t off = 0; off < b.len;) {
    const ssize_t w = send(fd, b.data + off, b.len - off, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  free(b.data);
  return true;
}

// A signal this client is sent goes on to the call.
void forward(int sig) {
  const unsigned char msg[2] = {'K', static_cast<unsigned char>(sig)};
  const int saved = errno;
  if (gConn >= 0) (void)!send(gConn, msg, sizeof msg, MSG_NOSIGNAL);
  errno = saved;
}

}  // namespace

int main(int argc, char** argv) {
  // Set to compare the two ways, or to rule the server out.
  if (getenv("FAKE_DOCKER_NO_SERVER") != nullptr) runAlone(argc, argv);
  const char* log = getenv("FAKE_DOCKER_LOG");
  const char* slash = log != nullptr ? strrchr(log, '/') : nullptr;
  if (slash == nullptr || slash == log) runAlone(argc, argv);
  char dir[4096];
  const size_t dirLen = static_cast<size_t>(slash - log);
  if (dirLen >= sizeof dir) runAlone(argc, argv);
  memcpy(dir, log, dirLen);
  dir[dirLen] = '\0';

  const int fd = serverFor(dir);
  if (fd < 0) runAlone(argc, argv);
  if (!sendCall(fd, argc, argv)) {
    // Nothing ran yet: the call is answered the old way.
    close(fd);
    runAlone(argc, argv);
  }
  gConn = fd;
  struct sigaction sa{};
  sa.sa_handler = forward;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  const int passed[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};
  for (int sig : passed) sigaction(sig, &sa, nullptr);

  unsigned char end[2];
  size_t got = 0;
  while (got < sizeof end) {
    const ssize_t r = recv(fd, end + got, sizeof end - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  if (got != sizeof end) {
    fprintf(stderr, "fake docker: the call server went away\n");
    return 125;
  }
  if (end[0] == 'S') {
    signal(end[1], SIG_DFL);
    sigset_t all;
    sigemptyset(&all);
    sigaddset(&all, end[1]);
    sigprocmask(SIG_UNBLOCK, &all, nullptr);
    raise(end[1]);
    return 128 + end[1];
  }
  return end[1];
}
