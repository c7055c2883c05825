import importlib.util

import zemlar_vault
import zemlar_vault._native as native


def test_module_is_stable_abi_build():
    origin = importlib.util.find_spec("zemlar_vault._native").origin
    assert origin.endswith(".abi3.so")


def test_attributes_and_order():
    own = [k for k in vars(native) if not k.startswith("__") or k == "__version__"]
    own = [k for k in own if k not in ("__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__")]
    assert own[:3] == ["__version__", "EXPIRY_WARNING_SECS", "NativeError"]
    assert native.__version__ == "0.4.0"
    assert native.EXPIRY_WARNING_SECS == 1209600
    assert zemlar_vault.__version__ == "0.4.0"


def test_native_error_shape():
    err = native.NativeError
    assert err.__mro__ == (err, Exception, BaseException, object)
    assert err.__name__ == "NativeError"
    assert err.__module__ == "_native"
    assert err.__doc__ == "A zemlar-vault failure: args are (kind, code, message)."
    e = err("auth", "unauthorized", "m")
    assert e.args == ("auth", "unauthorized", "m")
