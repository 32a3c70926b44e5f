"""Children of a test script that end with it: ends_with_parent as a Popen's
preexec_fn sends the child a signal when the script ends, however it ends
(CTest's time-out, a kill -9), so no server it started outlives it. Only
from the thread that lives as long as the script (its main one): the signal
follows the thread that forked. SIGKILL, since a child the script has
stopped (SIGSTOP, a fault it plays) would act on no other signal and outlive
it, frozen."""
import ctypes
import signal

_PR_SET_PDEATHSIG = 1


def ends_with_parent(sig=signal.SIGKILL):
    """In the child before exec."""
    ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, sig)
