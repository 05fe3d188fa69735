// subreaper command [argument...]: runs the command and waits for it and for every process it
// leaves running, then exits as the command did. It is a child subreaper (prctl(2)): a process
// whose parent ends becomes its child, so it is waited for here and the time it used is counted
// among this process's children's, and so among its caller's. bench/run runs every client this
// way: lftp does not wait for the ssh it starts for SFTP, which does all of lftp's crypto, and
// that time was lost from lftp's figures. What is still running 10 s after the command ended is
// killed.

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

constexpr unsigned linger_seconds = 10;

void on_alarm(int) {}

// Kills this process's children (processes left running and adopted here).
void kill_children() {
    std::ifstream list("/proc/self/task/" + std::to_string(getpid()) + "/children");
    pid_t pid = 0;
    while (list >> pid) kill(pid, SIGKILL);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: subreaper command [argument...]\n");
        return 2;
    }
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        std::perror("subreaper: prctl");
        return 1;
    }
    const pid_t command = fork();
    if (command < 0) {
        std::perror("subreaper: fork");
        return 1;
    }
    if (command == 0) {
        execvp(argv[1], argv + 1);
        std::perror(argv[1]);
        _exit(127);
    }
    struct sigaction action {};
    action.sa_handler = on_alarm;  // no SA_RESTART: the alarm interrupts waitpid
    sigaction(SIGALRM, &action, nullptr);
    int result = 1;
    for (;;) {
        int status = 0;
        const pid_t ended = waitpid(-1, &status, 0);
        if (ended < 0 && errno == EINTR) {
            kill_children();
            continue;
        }
        if (ended < 0) break;  // ECHILD: everything has ended
        if (ended == command) {
            result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            alarm(linger_seconds);
        }
    }
    return result;
}
