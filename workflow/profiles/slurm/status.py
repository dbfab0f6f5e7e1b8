#!/usr/bin/env python3
"""Tells Snakemake how a Slurm job stands: prints running, success or failed for the job id given.

The controller knows the jobs it ran recently (scontrol); older ones are looked up in the accounting
database when the cluster keeps one (sacct). A job that neither knows about any longer has ended, and is
reported as a success: Snakemake then checks that its outputs are there.
"""

import subprocess
import sys

RUNNING = {"PENDING", "CONFIGURING", "RUNNING", "COMPLETING", "SUSPENDED", "REQUEUED", "RESIZING", "SIGNALING",
           "STAGE_OUT", "REQUEUE_HOLD", "REQUEUE_FED", "RESV_DEL_HOLD", "STOPPED"}


def state_from_scontrol(job):
    result = subprocess.run(["scontrol", "show", "job", "-o", job], capture_output=True, text=True)
    if result.returncode != 0:
        return None
    for field in result.stdout.split():
        if field.startswith("JobState="):
            return field.split("=", 1)[1]
    return None


def state_from_sacct(job):
    result = subprocess.run(["sacct", "-n", "-X", "-P", "-j", job, "-o", "State"], capture_output=True, text=True)
    if result.returncode != 0 or not result.stdout.strip():
        return None
    return result.stdout.split()[0]


def main():
    job = sys.argv[1]
    state = state_from_scontrol(job) or state_from_sacct(job)
    if state is None or state == "COMPLETED":
        print("success")
    elif state in RUNNING:
        print("running")
    else:
        print("failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
