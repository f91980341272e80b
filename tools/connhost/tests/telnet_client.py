#!/usr/bin/env python3
"""Drives Debian's telnet client through pexpect for the connection service's
tests: connects to 127.0.0.1:PORT (from the local ADDRESS with --bind=ADDRESS
before the port) and plays the steps given, in order:

  expect=TEXT   wait for TEXT (a plain text, not a pattern)
  send=TEXT     type TEXT and Enter
  eof           wait for the connection to close

Everything the client shows is copied to the standard output. Exit code 0
when every step passed; 1 (with the step named on the error output) when a
text did not come within the time limit or the connection closed early.
"""
import sys

import pexpect


def main():
    args = sys.argv[1:]
    bind = []
    if args and args[0].startswith("--bind="):
        bind = ["-b", args[0][len("--bind="):]]
        args = args[1:]
    port = args[0]
    steps = args[1:]
    child = pexpect.spawn("telnet", bind + ["127.0.0.1", port], encoding="latin-1", timeout=30)
    child.logfile_read = sys.stdout
    for step in steps:
        kind, _, text = step.partition("=")
        try:
            if kind == "expect":
                child.expect_exact(text)
            elif kind == "send":
                child.sendline(text)
            elif kind == "eof":
                child.expect(pexpect.EOF)
            else:
                print("unknown step " + step, file=sys.stderr)
                return 1
        except (pexpect.TIMEOUT, pexpect.EOF) as e:
            print("\nSTEP FAILED: " + step + " (" + type(e).__name__ + ")", file=sys.stderr)
            return 1
    child.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
