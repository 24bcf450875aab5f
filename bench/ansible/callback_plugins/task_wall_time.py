# Wall time of each task on each host, printed as a table after the play
# (ansible.posix.profile_tasks gives one time per task, not per host).
from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = '''
name: task_wall_time
type: aggregate
short_description: wall time of each task per host
description: Prints, after the play, one row per task with its wall time on each host.
requirements: [enable in configuration]
'''

import time

from ansible.plugins.callback import CallbackBase


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "aggregate"
    CALLBACK_NAME = "task_wall_time"
    CALLBACK_NEEDS_ENABLED = True

    def __init__(self):
        super(CallbackModule, self).__init__()
        self.started, self.took, self.tasks, self.hosts = {}, {}, [], []

    def v2_runner_on_start(self, host, task):
        self.started[(host.get_name(), task._uuid)] = time.monotonic()
        if task._uuid not in [u for u, _ in self.tasks]:
            self.tasks.append((task._uuid, task.get_name()))
        if host.get_name() not in self.hosts:
            self.hosts.append(host.get_name())

    def _end(self, result):
        key = (result._host.get_name(), result._task._uuid)
        if key in self.started:
            self.took[key] = time.monotonic() - self.started.pop(key)

    v2_runner_on_ok = v2_runner_on_failed = v2_runner_on_skipped = v2_runner_on_unreachable = _end

    def v2_playbook_on_stats(self, stats):
        hosts = sorted(self.hosts)
        self._display.display("TASK WALL TIME (s) %s" % " ".join("%8s" % h for h in hosts))
        for uuid, name in self.tasks:
            cells = ["%8.3f" % self.took[(h, uuid)] if (h, uuid) in self.took else "%8s" % "-" for h in hosts]
            self._display.display("FIGURE task %-60s %s" % (name[:60], " ".join(cells)))
