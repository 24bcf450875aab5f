"""Running a program as a person at a terminal sees it: standard error on a
pseudo-terminal, standard output still a pipe, so a test can hold the hints
(terminal only) against what scripts read (the pipe)."""

import os
import subprocess
import threading


def _drain(master, chunks):
    """Reads the terminal's master side until its last writer is gone."""
    while True:
        try:
            data = os.read(master, 65536)
        except OSError:  # EIO once the last writer is gone
            break
        if not data:
            break
        chunks.append(data)


def run_with_stderr_on_terminal(argv, stdin=None, env=None, timeout=None):
    """Returns (status, stdout bytes, stderr bytes as the terminal passed them:
    each newline turned into CR LF). stdin is bytes to feed, or None for
    /dev/null; timeout in seconds, or None to wait as long as it runs."""
    master, slave = os.openpty()
    p = subprocess.Popen(argv, stdin=subprocess.DEVNULL if stdin is None else subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=slave, env=env)
    os.close(slave)
    chunks = []
    # Apart from stdout, so that neither can fill up and stall the child.
    reader = threading.Thread(target=_drain, args=(master, chunks))
    reader.start()
    try:
        out, _ = p.communicate(stdin, timeout=timeout)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        reader.join(timeout)
        os.close(master)
    return p.returncode, out, b"".join(chunks)


def lines(err):
    """The terminal's CR LF back into newlines."""
    return err.replace(b"\r\n", b"\n")


def run_on_terminal(argv, env=None, timeout=60):
    """Runs argv with standard output and error on one pseudo-terminal, as a
    person at it sees them. Returns (status, output bytes as the terminal
    passed them: each newline turned into CR LF)."""
    master, slave = os.openpty()
    p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=slave, stderr=slave, env=env)
    os.close(slave)
    chunks = []
    _drain(master, chunks)
    os.close(master)
    return p.wait(timeout), b"".join(chunks)
