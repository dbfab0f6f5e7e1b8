#!/usr/bin/env python3
"""Writes the record of a pair whose regtool run failed: DIR/report.json with regtool's exit status and message.

    record_failure.py --id ID --out DIR --status STATUS --log LOG -- REGTOOL ARGUMENT... <STANDARD_ERROR

register_pair.sh runs it when regtool ended with a status other than 0, or wrote no run record; STATUS is the
shell's status of the run (above 128: ended by the signal STATUS - 128), LOG the pair's log so far (the command,
then regtool's standard output), and the standard input what regtool printed on its standard error. The record
takes the place of regtool's, so that the cohort's table lists the pair as failed, with the reason.
"""

import argparse
import json
import os
import re
import sys

from cohort import write_whole

# Lines of regtool's standard output that are not part of a failure's message: its progress lines, and the
# parts of ITK's exception print that locate the error in ITK's sources or in memory.
ROUTINE_LINES = re.compile(
    r"^(generating data for image factory|entering the transform file|[01]|itk::\S+ \(0x[0-9a-f]+\)|"
    r"Location: .*|File: .*|Line: .*)$"
)

# The shell reports a child ended by signal N as status 128 + N.
SIGNAL_STATUS = 128


def failure_message(stdout, stderr):
    """regtool's message: its standard error, or else what its standard output says after the listing of the
    settings (the driver's message, then ITK's error)."""
    if stderr.strip():
        lines = stderr.splitlines()
    else:
        lines = stdout.splitlines()
        if lines and lines[0].startswith("Starting registration"):
            # The listing of the settings ends with an empty line.
            lines = lines[lines.index("") + 1:] if "" in lines else []
    kept = [line.strip() for line in lines if line.strip() and not ROUTINE_LINES.match(line.strip())]
    return "\n".join(kept[:8])


# The line of the log after which regtool's standard output starts.
STDOUT_HEADING = "--- standard output\n"


def standard_output(log):
    """regtool's standard output: what the log holds after its heading."""
    try:
        with open(log, encoding="utf-8", errors="replace") as stream:
            text = stream.read()
    except OSError:
        return ""
    start = text.find(STDOUT_HEADING)
    return text[start + len(STDOUT_HEADING):] if start >= 0 else ""


def option_value(command, name):
    """The value of regtool's option NAME (-f, -m) in the command, or ''."""
    for index, word in enumerate(command[:-1]):
        if word == name:
            return command[index + 1]
    return ""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--id", required=True)
    parser.add_argument("--out", required=True, help="the pair's directory")
    parser.add_argument("--status", required=True, type=int, help="the shell's status of regtool's run")
    parser.add_argument("--log", required=True, help="the log: the command, then regtool's standard output")
    parser.add_argument("command", nargs="+", help="the regtool command, after --")
    args = parser.parse_args()

    signalled = args.status > SIGNAL_STATUS
    stderr = sys.stdin.buffer.read().decode("utf-8", errors="replace")
    message = failure_message(standard_output(args.log), stderr)
    if not message and args.status == 0:
        message = "regtool ended with status 0 but wrote no run record"
    elif not message and signalled:
        message = f"regtool was ended by signal {args.status - SIGNAL_STATUS}"
    record = {
        "program": "regtool",
        "id": args.id,
        "status": "failed",
        "exit_status": None if signalled else args.status,
        "signal": args.status - SIGNAL_STATUS if signalled else None,
        "message": message,
        "command_line": args.command,
        "inputs": {"fixed": {"path": option_value(args.command, "-f")},
                   "moving": {"path": option_value(args.command, "-m")}},
    }
    write_whole(os.path.join(args.out, "report.json"), json.dumps(record, indent=2) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
