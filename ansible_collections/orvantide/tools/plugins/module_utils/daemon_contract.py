# -*- coding: utf-8 -*-
# What the modules rely on of orvadaemon and orvaControl, the same values
# as the C++ programs' common/daemon_contract.h (a test keeps them equal).
from __future__ import absolute_import, division, print_function
__metaclass__ = type

# The daemon's control port.
CONTROL_PORT = 16699

# orvaControl's exit status when the control login is refused.
LOGIN_REFUSED_STATUS = 85

# The configuration file's element for the proxy password, and the
# placeholder for a value that is not set.
PROXY_PASS_KEY = "proxyPass"
UNSET_VALUE = "RIRUZO"

# orvaControl's message for an HTTP client error without a text of its own,
# followed by the client's error number.
TRANSMISSION_ERROR_LEAD = "SOAP transmission error "
