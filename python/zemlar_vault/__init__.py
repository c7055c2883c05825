"""zemlar-vault: end-to-end encrypted secrets and configuration for software projects."""

from . import _native
from ._native import *  # noqa: F401,F403
from ._native import __version__, EXPIRY_WARNING_SECS, NativeError  # noqa: F401
