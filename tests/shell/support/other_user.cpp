/*
 * Builds argument vectors that run inline Perl scripts as the user nobody through setpriv, for
 * tests to spawn as child processes. Each returns nullopt when the process is not root or the
 * tools are not executable, so callers can skip.
 */
#include "shell/support/other_user.hpp"

#include <unistd.h>

namespace vv::shell_test {

std::optional<std::vector<std::string>> as_nobody(const std::string& script,
                                                  std::vector<std::string> args) {
  // Switching to another user needs root, so any other caller gets no command line.
  if (::getuid() != 0) return std::nullopt;
  if (::access("/usr/bin/setpriv", X_OK) != 0 || ::access("/usr/bin/perl", X_OK) != 0) {
    return std::nullopt;
  }
  std::vector<std::string> argv{"/usr/bin/setpriv",
                                "--reuid=nobody",
                                "--regid=nogroup",
                                "--clear-groups",
                                "/usr/bin/perl",
                                "-e",
                                script};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::optional<std::vector<std::string>> reopening_flood_as_nobody(std::uint16_t port,
                                                                  int connections, int seconds) {
  // Each pass closes and reopens every held connection in turn, so about `connections` stay open
  // while the server sees steady churn; a failed reopen leaves an empty slot that the next pass
  // does not close.
  const std::string flood = R"(
    use IO::Socket::INET;
    my ($port, $count, $seconds) = @ARGV;
    my $open = sub { IO::Socket::INET->new(PeerAddr => "127.0.0.1", PeerPort => $port) };
    $| = 1;
    my @held;
    for (1..$count) {
      my $c = $open->() or last;
      push @held, $c;
    }
    print "holding ", scalar(@held), "\n";
    my $end = time + $seconds;
    my $reopened = 0;
    while (@held && time < $end) {
      for my $i (0..$#held) {
        close $held[$i] if $held[$i];
        $held[$i] = $open->();
        print "reopened $reopened\n" if ++$reopened % 1000 == 0;
      }
    }
  )";
  auto argv = as_nobody(
      flood, {std::to_string(port), std::to_string(connections), std::to_string(seconds)});
  // Room for the held sockets whatever the limit of the session that runs the test.
  if (argv && ::access("/usr/bin/prlimit", X_OK) == 0) {
    // Prepended, so prlimit raises the open-file limit, e.g. to 1064 for 1000 connections, and
    // then runs setpriv, which runs perl.
    argv->insert(argv->begin(),
                 {"/usr/bin/prlimit", "--nofile=" + std::to_string(connections + 64)});
  }
  return argv;
}

std::optional<std::vector<std::string>> half_closed_request_as_nobody(std::uint16_t port,
                                                                      const std::string& request) {
  // shutdown(1) ends only the sending side, so the server sees end of input while the script still
  // reads the whole answer until the server closes.
  const std::string script = R"(
    use IO::Socket::INET;
    my ($port, $request) = @ARGV;
    my $s = IO::Socket::INET->new(PeerAddr => "127.0.0.1", PeerPort => $port) or die "connect: $!";
    defined $s->syswrite($request) or die "write: $!";
    $s->shutdown(1);
    my ($all, $buf) = ("", "");
    while (sysread($s, $buf, 65536)) { $all .= $buf; }
    $| = 1;
    print "received ", length($all), "\n";
  )";
  return as_nobody(script, {std::to_string(port), request});
}

}  // namespace vv::shell_test
