#!/usr/bin/python3
"""The play of the collection's end-to-end test (tests/e2e/ansible/site.yml)
over three sandboxed hosts, each with its own stand-in daemon: wall time of
the whole play, and of each task on each host (callback task_wall_time).
Runs it three times: the changing configuration run, the idempotent run,
then the support collection (--tags collect, one host at a time).

usage: bench/ansible/run.py [BUILD_DIR]   (default build/release)
"""
import os
import subprocess
import sys
import time

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(TOP, "tests/e2e/ansible"))
import fleet  # noqa: E402

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(TOP, "build/release"))
WORK = os.path.join(BUILD, "bench-state", "ansible")
PW = "bench admin pw"


def main():
    os.makedirs(WORK, exist_ok=True)
    fleet.install_collection(WORK)
    f = fleet.Fleet(BUILD, WORK, {h: "running" for h in ("web1", "web2", "web3")}, PW, "old-proxy")
    f.start()
    try:
        with open(os.path.join(WORK, "vault-pass"), "w") as v:
            v.write("bench vault\n")
        f.inventory(os.path.join(WORK, "inventory"),
                    {"vault_orva_control_password": PW, "vault_orva_proxy_password": "new-proxy",
                     "vault_orva_operator_password": "operator pw"}, os.path.join(WORK, "vault-pass"))
        env = fleet.ansible_env(WORK, ANSIBLE_CALLBACK_PLUGINS=os.path.join(TOP, "bench/ansible/callback_plugins"),
                                ANSIBLE_CALLBACKS_ENABLED="task_wall_time", ANSIBLE_STDOUT_CALLBACK="ansible.builtin.minimal")
        for label, extra in (("first run (changes)", []),
                             ("second run (no change)", []),
                             ("support collection", ["--tags", "collect"])):
            start = time.monotonic()
            p = subprocess.run(["ansible-playbook", "-i", os.path.join(WORK, "inventory"), "-f", "3",
                                "--vault-password-file", os.path.join(WORK, "vault-pass"),
                                "-e", "sitediag_collect_dest=" + os.path.join(WORK, "archives"),
                                "-e", "sitediag_collect_summary=" + os.path.join(BUILD, "lan/tools/diagnostics/summary/sitediag-summary"),
                                os.path.join(TOP, "tests/e2e/ansible/site.yml"), *extra],
                               env=env, capture_output=True, text=True)
            took = time.monotonic() - start
            print("== %s: exit status %d" % (label, p.returncode))
            for line in p.stdout.splitlines():
                if line.startswith(("TASK WALL TIME", "FIGURE")):
                    print(line)
            print("FIGURE play over 3 hosts, %s: %.2f s wall" % (label, took))
    finally:
        f.stop()


if __name__ == "__main__":
    main()
