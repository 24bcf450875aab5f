#!/usr/bin/python
# -*- coding: utf-8 -*-
from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: sitediag_fleet
short_description: Fleet summary of sitediag archives, with a row for every host not collected
description:
  - Runs C(sitediag-summary) on the archives of the hosts that were collected
    and puts before its view one row for every targeted host that was not
    collected, or whose collection failed, with the reason.
  - The fleet is healthy only when every targeted host was collected without
    a failure and C(sitediag-summary) found no problem (exit status 0).
  - Runs on the controller; the role C(orvantide.tools.sitediag_collect)
    calls it once, delegated to localhost.
version_added: "4.0.0"
options:
  summary:
    description: C(sitediag-summary), a name looked up on C(PATH) or a path.
    type: str
    default: sitediag-summary
  dest:
    description: Directory of the archives, one C(<host>.tgz) per host.
    type: path
    required: true
  hosts:
    description: Every targeted host, in the order of the rows.
    type: list
    elements: str
    required: true
  outcomes:
    description:
      - Per host, C(archive) (whether its archive was fetched) and
        C(problem) (why its collection failed; empty when it did not).
      - A host without an outcome never reached the collection (it failed
        or was unreachable earlier in the run).
    type: dict
    default: {}
attributes:
  check_mode:
    description: Can run in check mode and return what would change.
    support: full
    details: The module changes nothing.
  diff_mode:
    description: Will return details on what has changed (or possibly needs changing in check mode), when in diff mode.
    support: none
author: orvantide administration tools team (!UNKNOWN)
'''

EXAMPLES = r'''
- name: Fleet summary of every targeted host
  orvantide.tools.sitediag_fleet:
    dest: "{{ playbook_dir }}/sitediag"
    hosts: "{{ ansible_play_hosts_all }}"
    outcomes: "{{ dict(ansible_play_hosts_all | zip(ansible_play_hosts_all | map('extract', hostvars)
                  | map(attribute='sitediag_collect_outcome', default=''))) }}"
  delegate_to: localhost
  run_once: true
'''

RETURN = r'''
healthy:
  description: Every host collected without failure, and no problem found in the archives.
  returned: always
  type: bool
problems:
  description: The hosts not collected or whose collection failed, each with its reason.
  returned: always
  type: dict
archives:
  description: The archives given to C(sitediag-summary).
  returned: always
  type: list
  elements: str
summary_rc:
  description: C(sitediag-summary)'s exit status (0 no problem, 1 problems flagged, 2 an archive unreadable); null when no archive was collected.
  returned: always
  type: int
stdout:
  description: The rows of the hosts not collected, then C(sitediag-summary)'s view.
  returned: always
  type: str
stdout_lines:
  description: The same, line by line.
  returned: always
  type: list
  elements: str
'''

import os
import re

from ansible.module_utils.basic import AnsibleModule
from ansible.module_utils.parsing.convert_bool import boolean

# Ansible drops a host that failed or was unreachable in an earlier play of
# the same run: collect such hosts in a run of their own (--tags collect).
NO_OUTCOME = "not collected: the host failed or was unreachable earlier in this run (collect it with --tags collect alone)"
REASON_WIDTH = 400  # a row stays one line of a terminal or two


def one_line(text):
    text = re.sub(r"\s+", " ", text or "").strip()
    return text if len(text) <= REASON_WIDTH else text[:REASON_WIDTH] + "..."


def sort_hosts(hosts, outcomes, dest):
    """(archives, problems): the archive paths to summarise, in host order,
    and {host: reason} for every host not collected or whose collection
    failed. A host whose collection failed after its archive was fetched
    (the restart left the daemon down) is in both."""
    archives, problems = [], {}
    for host in hosts:
        outcome = outcomes.get(host) or {}
        if not outcome:
            problems[host] = NO_OUTCOME
            continue
        path = os.path.join(dest, host + ".tgz")
        fetched = boolean(outcome.get("archive") or False, strict=False)
        if fetched and not os.path.isfile(path):
            problems[host] = "archive missing on the controller: " + path
            continue
        if fetched:
            archives.append(path)
        if outcome.get("problem"):
            problems[host] = one_line(outcome["problem"])
        elif not fetched:
            problems[host] = "no archive was fetched"
    return archives, problems


def head(hosts, archives, problems):
    """The lines before sitediag-summary's view: the count of hosts and, when
    some were not collected or failed, the verdict and one row each."""
    lines = ["Hosts: %d targeted, %d collected" % (len(hosts), len(archives))]
    if problems:
        lines[0] += ", %d not collected or failed: the fleet is not healthy" % len(problems)
        width = max(len(h) for h in problems)
        lines.append("  %-*s  %s" % (width, "HOST", "NOT COLLECTED OR FAILED"))
        lines += ["  %-*s  %s" % (width, h, problems[h]) for h in hosts if h in problems]
    return lines


def main():
    module = AnsibleModule(
        argument_spec=dict(summary=dict(type="str", default="sitediag-summary"),
                           dest=dict(type="path", required=True),
                           hosts=dict(type="list", elements="str", required=True),
                           outcomes=dict(type="dict", default={})),
        supports_check_mode=True)
    p = module.params
    program = p["summary"]
    if os.sep in program:
        found = program if os.path.isfile(program) and os.access(program, os.X_OK) else None
    else:
        found = module.get_bin_path(program)
    if not found:
        module.fail_json(msg="sitediag-summary not found on the controller (%s): install orvantide-tools there, "
                             "or set sitediag_collect_summary to its path; no fleet summary was made" % program)

    archives, problems = sort_hosts(p["hosts"], p["outcomes"], p["dest"])
    lines = head(p["hosts"], archives, problems)
    # Its status is returned as summary_rc: a result's rc other than 0 would
    # mark the task failed, and problems flagged are the report, not a failure.
    rc = None
    if archives:
        rc, out, err = module.run_command([found] + archives, environ_update=dict(LC_ALL="C.UTF-8"))
        # 2: an input could not be read; the readable ones are still in the
        # view. Without any view, or with any other status, there is no summary.
        if rc not in (0, 1, 2) or not out.strip():
            module.fail_json(msg="sitediag-summary ended with status %d: %s" % (rc, one_line(err) or "no output"),
                             rc=rc, stdout=out, stderr=err)
        lines += out.rstrip("\n").split("\n") + [line for line in err.split("\n") if line]
    healthy = not problems and rc == 0
    text = "\n".join(lines) + "\n"
    module.exit_json(changed=False, healthy=healthy, problems=problems, archives=archives, summary_rc=rc,
                     stdout=text, stdout_lines=lines)


if __name__ == "__main__":
    main()
