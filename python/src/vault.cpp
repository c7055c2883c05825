// The `Vault` class: a thin conversion around one token-scoped vault handle. Every call that
// may reach the server runs with the interpreter lock released; the handle's own locks keep
// concurrent calls on one instance consistent.
#include "vault.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "crypto/secret.hpp"
#include "platform/interrupt_host.hpp"
#include "proto/path.hpp"
#include "token/token.hpp"
#include "util/text.hpp"

namespace zv_py {
namespace {

using zv::crypto::Secret;

// Made once and kept for the life of the process, like NativeError; the static method, which
// is handed no class, builds its instances from it.
PyTypeObject* g_type = nullptr;

// The Python object owns the handle through a raw pointer, because Python allocates and frees this
// memory without running C++ constructors or destructors. new_instance fills the pointer and
// vault_dealloc deletes it.
struct PyVault {
    PyObject_HEAD
    zv::token::Vault* vault;
};

// Relies on new_instance having set the pointer before the object reaches Python. The reference
// stays valid during an unlocked call, since the caller of a method holds `self`.
zv::token::Vault& handle_of(PyObject* self) { return *reinterpret_cast<PyVault*>(self)->vault; }

// ---- arguments ----

constexpr std::size_t k_max_arguments = 8;

// Whether `format` takes exactly `count` objects ('O' units, '|' and '$' between them).
bool objects_only(const char* format, std::size_t count) {
    // For "O|O:get_bytes" the scan counts two units and stops at the colon, so the function name
    // is not read as units. A unit such as 's' is refused because it would write something other
    // than an object pointer into a slot.
    std::size_t units = 0;
    for (const char* f = format; *f != '\0' && *f != ':' && *f != ';'; ++f) {
        if (*f == 'O') ++units;
        else if (*f != '|' && *f != '$') return false;
    }
    return units == count;
}

// Every argument as an object, by position or keyword, into `out` (null when an optional one is
// absent); false with TypeError when one is missing, given twice or unknown. Types are checked
// per argument afterwards. The parser writes one slot per unit of `format`, so the format, the
// keywords and `out` must agree and fit the slots.
template <std::size_t K>
bool parse(PyObject* args, PyObject* kwargs, const char* format, const char* const (&keywords)[K],
           std::initializer_list<PyObject**> out) {
    static_assert(K >= 1 && K - 1 <= k_max_arguments, "more arguments than parse() has slots for");
    // The keyword array ends in null, so K - 1 is the number of arguments. A mismatch is a mistake
    // in the binding, not in the Python call, hence SystemError; it is caught before the parser
    // can write through a wrong slot.
    if (keywords[K - 1] != nullptr || out.size() != K - 1 || !objects_only(format, K - 1)) {
        PyErr_Format(PyExc_SystemError, "the arguments of %s do not match their keywords", format);
        return false;
    }
    PyObject* a[k_max_arguments] = {};
    // All eight slots are passed whatever the format; the parser writes as many as there are units
    // and ignores the rest.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &a[0], &a[1], &a[2],
                                     &a[3], &a[4], &a[5], &a[6], &a[7]))
        return false;
    auto it = out.begin();
    // The pointers are borrowed from the argument tuple and dictionary, so callers do not release
    // them. For get_bytes("db") the first output gets the str and the second stays null.
    for (std::size_t i = 0; i < out.size(); ++i, ++it) **it = a[i];
    return true;
}

const char* type_name(PyObject* value) {
    // A borrowed C string of the value's type name; limited API has no tp_name access.
    static thread_local std::string name;
    // The fallback if the name cannot be read. The returned pointer is good until the next call on
    // the same thread, which is long enough for the one message that wrong_type formats.
    name = "object";
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
    PyObject* n = PyObject_GetAttrString(type, "__name__");
    if (n != nullptr) {
        const char* s = PyUnicode_AsUTF8AndSize(n, nullptr);
        if (s != nullptr) name = s;
        Py_DECREF(n);
    }
    // A failed lookup of the name must not stay pending, because the caller is about to raise its
    // own TypeError.
    PyErr_Clear();
    return name.c_str();
}

// Returns false in every case, so a converter can raise and report failure in one return
// statement.
bool wrong_type(const char* function, const char* argument, const char* expected, PyObject* value) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be %s, not %s", function, argument, expected,
                 type_name(value));
    return false;
}

bool str_arg(const char* function, const char* argument, PyObject* value, std::string& out) {
    // Converters do not catch a null value: required arguments are guaranteed by the parser, and
    // optional ones are tested for null before they get here.
    if (!PyUnicode_Check(value)) return wrong_type(function, argument, "str", value);
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value, &size);
    // Python has already set the exception here, for example for a lone surrogate, which has no
    // UTF-8 form.
    if (data == nullptr) return false;
    out.assign(data, static_cast<std::size_t>(size));
    return true;
}

bool bytes_arg(const char* function, const char* argument, PyObject* value, Secret& out) {
    // bytearray and memoryview are refused: unlike bytes, their content can change while it is
    // being read.
    if (!PyBytes_Check(value)) return wrong_type(function, argument, "bytes", value);
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(value, &data, &size) != 0) return false;
    out = Secret(zv::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)));
    return true;
}

bool bool_arg(const char* function, const char* argument, PyObject* value, bool& out) {
    // An absent argument leaves `out` as it was, so the caller's initial value is the default.
    // None is not absent and is refused with TypeError, as is the integer 1.
    if (value == nullptr) return true;
    if (!PyBool_Check(value)) return wrong_type(function, argument, "bool", value);
    out = value == Py_True;
    return true;
}

// None, or an integer index from 0 to 2^64 - 1.
bool version_arg(const char* function, const char* argument, PyObject* value, std::optional<std::uint64_t>& out) {
    // None and an absent argument both leave `out` empty, which the methods read as no version
    // given. Zero is a real value: it fills `out` with 0.
    if (value == nullptr || value == Py_None) return true;
    // Accepts whatever offers __index__, so a bool passes as well: True becomes 1. A float or a
    // str does not, and its error is replaced by one that names the argument.
    PyObject* index = PyNumber_Index(value);
    if (index == nullptr) {
        PyErr_Clear();
        return wrong_type(function, argument, "None or an int", value);
    }
    const unsigned long long v = PyLong_AsUnsignedLongLong(index);
    Py_DECREF(index);
    // All bits set is both the error mark and the valid value 2**64 - 1, so the pending exception
    // decides. 18446744073709551615 passes, while -1 and 2**64 give the OverflowError below.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        PyErr_Format(PyExc_OverflowError, "%s() argument '%s' must be from 0 to 2**64 - 1", function, argument);
        return false;
    }
    out = static_cast<std::uint64_t>(v);
    return true;
}

// None, or a sequence of str that is not itself a str.
bool names_arg(const char* function, const char* argument, PyObject* value,
               std::optional<std::vector<std::string>>& out) {
    if (value == nullptr || value == Py_None) return true;
    // A str would pass as a sequence of its characters: "db" would ask for the names "d" and "b".
    if (PyUnicode_Check(value) || !PySequence_Check(value))
        return wrong_type(function, argument, "None or a sequence of str", value);
    const Py_ssize_t n = PySequence_Size(value);
    if (n < 0) return false;
    std::vector<std::string> names;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PySequence_GetItem(value, i);
        // The size was read once before the loop, so a sequence that shrinks meanwhile ends here
        // with its own IndexError.
        if (item == nullptr) return false;
        std::string name;
        const bool ok = PyUnicode_Check(item) ? str_arg(function, argument, item, name)
                                              : wrong_type(function, argument, "a sequence of str", item);
        Py_DECREF(item);
        if (!ok) return false;
        names.push_back(std::move(name));
    }
    // Assigned after the whole sequence has been converted, so a failure leaves `out` untouched.
    // An empty sequence gives an engaged, empty list, which is not the same as None.
    out = std::move(names);
    return true;
}

// A str, bytes or path-like object as a file system path.
bool path_arg(const char* function, const char* argument, PyObject* value, std::string& out) {
    // Gives a new reference to a str or bytes, calling __fspath__ on other objects. An exception
    // raised in there is replaced by the TypeError.
    PyObject* fs = PyOS_FSPath(value);
    if (fs == nullptr) {
        PyErr_Clear();
        return wrong_type(function, argument, "str, bytes or os.PathLike", value);
    }
    PyObject* encoded = nullptr;
    if (PyUnicode_Check(fs)) {
        // A str is encoded with the file system encoding and error handler, so a name Python
        // decoded from undecodable bytes goes back to those same bytes. str_arg would refuse such
        // a name.
        encoded = PyUnicode_EncodeFSDefault(fs);
        Py_DECREF(fs);
        if (encoded == nullptr) return false;
    } else {
        // The reference moves to `encoded`, which from here on is the one object to release on
        // both paths.
        encoded = fs;
    }
    char* data = nullptr;
    Py_ssize_t size = 0;
    const bool ok = PyBytes_AsStringAndSize(encoded, &data, &size) == 0;
    if (ok) out.assign(data, static_cast<std::size_t>(size));
    Py_DECREF(encoded);
    return ok;
}

// ---- the vault call, with the lock released ----

// Ctrl-C during a call. Python's handler only notes the signal; its KeyboardInterrupt is raised by
// PyErr_CheckSignals on the main thread with the lock held. So while a call on the main thread
// runs unlocked, each time the client looks for an interruption (at least once a second in a
// transfer, and at once when the signal cuts a wait short) this takes the lock for a moment, at
// most every 50 ms, and lets Python handle what arrived; an exception it raises ends the call.
struct SignalWatch {
    std::chrono::steady_clock::time_point next{};
    bool raised = false;

    static bool interrupted(void* self) {
        auto& watch = *static_cast<SignalWatch*>(self);
        // Once a handler has raised, every later question is answered yes without calling Python
        // again, so a second signal cannot disturb the pending exception.
        if (watch.raised) return true;
        const auto now = std::chrono::steady_clock::now();
        // With a check at 0 ms, questions at 20 and 49 ms return false without touching the lock,
        // and one at 50 ms checks again. This keeps a client that asks often from contending with
        // other Python threads.
        if (now < watch.next) return false;
        watch.next = now + std::chrono::milliseconds(50);
        // On the main thread this picks up the thread state that `unlocked` saved, so an exception
        // set here is still pending when the lock is taken back at the end of the call.
        const PyGILState_STATE held = PyGILState_Ensure();
        watch.raised = PyErr_CheckSignals() != 0;
        PyGILState_Release(held);
        return watch.raised;
    }
};

// Only the main thread sees Python's signal handlers run.
bool on_main_thread() { return ::gettid() == ::getpid(); }

// Runs `work` without the interpreter lock. False with a Python exception set when it threw;
// the library's own failures come back as values and are raised by the caller.
template <class F>
bool unlocked(F&& work) {
    // What was thrown is only noted here and turned into a Python exception later, because raising
    // needs the lock. An exception that left the unlocked section would skip taking it back.
    enum class Thrown { None, Memory, Other } thrown = Thrown::None;
    std::string what;
    SignalWatch watch;
    const bool main_thread = on_main_thread();
    Py_BEGIN_ALLOW_THREADS
    try {
        // Declared inside the try block so that it is gone, on return and on throw, before the
        // lock is taken again and while `watch`, which it points to, still exists.
        std::optional<zv::platform::interrupt::AskHost> ask;
        if (main_thread) ask.emplace(&SignalWatch::interrupted, &watch);
        // Runs without the lock, so `work` may use C++ values alone: arguments are converted
        // before and results after.
        work();
    } catch (const std::bad_alloc&) {
        thrown = Thrown::Memory;
    } catch (const std::exception& e) {
        thrown = Thrown::Other;
        what = e.what();
    } catch (...) {
        thrown = Thrown::Other;
    }
    Py_END_ALLOW_THREADS
    // The exception a signal handler raised (KeyboardInterrupt) is what the call ends with.
    if (watch.raised) return false;
    // The signal is tested first because an interrupted client may also have thrown, and raising
    // for that would replace the KeyboardInterrupt. It wins even if `work` finished, in which case
    // its result is dropped.
    if (thrown == Thrown::Memory) {
        PyErr_NoMemory();
        return false;
    }
    if (thrown == Thrown::Other) {
        // The fallback text covers an exception with an empty message and one not derived from
        // std::exception, which leaves `what` empty.
        raise_fatal(what.empty() ? std::string_view("the vault call failed unexpectedly") : std::string_view(what));
        return false;
    }
    return true;
}

// ---- results ----

PyObject* bytes_of(const Secret& value) {
    // Python gets its own copy of the bytes, which lives as long as the caller refers to it;
    // releasing the Secret does not affect it.
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(value.data()),
                                     static_cast<Py_ssize_t>(value.size()));
}

// Builds the list of tuples behind both list methods. An empty vector gives an empty list, not
// None.
PyObject* entries(const std::vector<zv::vault::Entry>& list) {
    PyObject* out = PyList_New(static_cast<Py_ssize_t>(list.size()));
    if (out == nullptr) return nullptr;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& e = list[i];
        PyObject* item = Py_BuildValue("(NKLI)", text(e.name), static_cast<unsigned long long>(e.version),
                                       static_cast<long long>(e.written_at), static_cast<unsigned int>(e.size));
        if (item == nullptr) {
            // Releasing a half-filled list is allowed: the unset slots are null and the tuples
            // already stored go with it.
            Py_DECREF(out);
            return nullptr;
        }
        // Takes over the reference to `item`, so there is nothing to release after it.
        PyList_SetItem(out, static_cast<Py_ssize_t>(i), item);
    }
    return out;
}

PyObject* new_instance(PyTypeObject* type, zv::token::Vault vault) {
    // The allocator is fetched through the slot because the limited API hides the fields of the
    // type object.
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (self == nullptr) return nullptr;
    try {
        reinterpret_cast<PyVault*>(self)->vault = new zv::token::Vault(std::move(vault));
    } catch (const std::bad_alloc&) {
        // The pointer must be null before the release, since that runs vault_dealloc, which
        // deletes it.
        reinterpret_cast<PyVault*>(self)->vault = nullptr;
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    return self;
}

// Runs `work` without the interpreter lock, then hands its value to `convert` or raises its
// error; null with a Python exception set on any failure. What `work` returned, and any secret
// in it, is released before this returns.
template <class F, class C>
PyObject* call(F&& work, C&& convert) {
    // Starts empty because the result is made inside the lambda, with the lock released. `work`
    // has to return an expected-like type: a value, or a library error that raise() accepts.
    std::optional<std::invoke_result_t<F&>> outcome;
    if (!unlocked([&] { outcome.emplace(work()); })) return nullptr;
    if (!outcome->has_value()) {
        // Three ways out: a throw or a signal was already raised by `unlocked`, a returned error
        // becomes NativeError here, and a value goes to `convert`. Both raising and converting
        // happen with the lock held again.
        raise(std::move(outcome->error()));
        return nullptr;
    }
    return convert(std::move(**outcome));
}

// Raises the NativeError of an argument the binding itself refuses.
PyObject* refuse(std::string_view code, std::string_view message) {
    // Gives the refusal the same shape as a library error, so Python code handles both through
    // NativeError and its code. The result is null in every case, so callers return it directly.
    PyObject* error = native_error("invalid", code, message);
    if (error != nullptr) {
        PyErr_SetObject(native_error_type(), error);
        Py_DECREF(error);
    }
    return nullptr;
}

// ---- the audit head's text form ----

std::optional<zv::proto::audit::ChainHead> read_head(std::string_view text) {
    // Splits at the first colon, as in "42:" followed by the hash in hex, which gives seq 42 and
    // that hash. A missing colon or a half that does not parse gives no head.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto seq = zv::util::text::parse_u64(text.substr(0, colon));
    const auto hash = zv::proto::ids::Hash32::from_hex(text.substr(colon + 1));
    if (!seq || !hash) return std::nullopt;
    return zv::proto::audit::ChainHead{*seq, *hash};
}

// The inverse of read_head: what verify_audit returns can be passed back as `known`. Changing one
// form means changing the other, and callers may have stored heads in the old one.
std::string write_head(const zv::proto::audit::ChainHead& head) {
    return std::to_string(head.seq) + ":" + head.hash.to_hex();
}

// ---- construction ----

PyObject* vault_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"token", "server", nullptr};
    PyObject *token_obj = nullptr, *server_obj = nullptr;
    if (!parse(args, kwargs, "OO:Vault", keywords, {&token_obj, &server_obj})) return nullptr;
    // The token goes straight into a Secret and not through str_arg, which would leave it in an
    // ordinary std::string.
    Secret token;
    {
        if (!PyUnicode_Check(token_obj)) {
            wrong_type("Vault", "token", "str", token_obj);
            return nullptr;
        }
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(token_obj, &size);
        if (data == nullptr) return nullptr;
        token = Secret::from_string(std::string_view(data, static_cast<std::size_t>(size)));
    }
    std::string server;
    if (!str_arg("Vault", "server", server_obj, server)) return nullptr;

    return call(
        [&] {
            auto vault = zv::token::Vault::connect(token.str(), server);
            // Cleared as soon as connect returns, with a vault or with an error, and before the
            // Python object is built. If connect throws, the destructor of `token` is left to do
            // it.
            token.clear();
            return vault;
        },
        std::bind_front(new_instance, type));
}

PyObject* from_token_file(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"path", "server", nullptr};
    PyObject *path_obj = nullptr, *server_obj = nullptr;
    if (!parse(args, kwargs, "OO:from_token_file", keywords, {&path_obj, &server_obj})) return nullptr;
    std::string path, server;
    if (!path_arg("from_token_file", "path", path_obj, path)) return nullptr;
    if (!str_arg("from_token_file", "server", server_obj, server)) return nullptr;

    // The return type is spelled out because the two returns differ: one is an unexpected error,
    // the other the result of connect.
    return call(
        [&]() -> std::expected<zv::token::Vault, zv::error::Error> {
            // The file is read inside the unlocked part, so a slow file system does not hold up
            // other Python threads. The token stays in C++ and does not become a Python str.
            auto token = zv::token::read_token_file(path);
            if (!token) return std::unexpected(std::move(token.error()));
            return zv::token::Vault::connect(token->str(), server);
        },
        std::bind_front(new_instance, g_type));
}

void vault_dealloc(PyObject* self) {
    // The type is read first because `self` is gone after free_fn. Instances of a type made from a
    // spec hold a reference to it, which is released last; without that, each instance would leak
    // one.
    PyTypeObject* type = Py_TYPE(self);
    delete reinterpret_cast<PyVault*>(self)->vault;
    reinterpret_cast<PyVault*>(self)->vault = nullptr;
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(type);
}

// ---- properties ----

PyObject* get_scope(PyObject* self, void*) { return text(handle_of(self).scope().to_string()); }

PyObject* get_vault_id(PyObject* self, void*) { return text(handle_of(self).vault_id().to_hex()); }

PyObject* get_last_expires_at(PyObject* self, void*) {
    const auto expiry = handle_of(self).expiry().vault;
    // No expiry is reported as None, so that it cannot be mistaken for a time such as 0.
    if (!expiry) Py_RETURN_NONE;
    return PyLong_FromLongLong(static_cast<long long>(*expiry));
}

PyObject* vault_repr(PyObject* self) {
    const auto& vault = handle_of(self);
    const std::string repr =
        "<zemlar_vault._native.Vault scope=" + vault.scope().to_string() + " vault_id=" + vault.vault_id().to_hex() + ">";
    return text(repr);
}

// ---- methods ----

PyObject* get_bytes(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"name", "version", nullptr};
    PyObject *name_obj = nullptr, *version_obj = nullptr;
    if (!parse(args, kwargs, "O|O:get_bytes", keywords, {&name_obj, &version_obj})) return nullptr;
    std::string name;
    std::optional<std::uint64_t> version;
    if (!str_arg("get_bytes", "name", name_obj, name)) return nullptr;
    if (!version_arg("get_bytes", "version", version_obj, version)) return nullptr;

    const auto& vault = handle_of(self);
    // The test is whether a version was given, not its value, so version=0 asks for version 0 and
    // not for the latest. The converter takes the bytes alone and drops the rest of the
    // SecretValue.
    return call([&] { return version ? vault.secret_version(name, *version) : vault.secret(name); },
                [](const zv::vault::SecretValue& v) { return bytes_of(v.value); });
}

PyObject* list_secrets(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {nullptr};
    // With no keywords and no units in the format, the parser refuses any argument with TypeError.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, ":list", const_cast<char**>(keywords))) return nullptr;
    const auto& vault = handle_of(self);
    return call([&] { return vault.list(); }, entries);
}

PyObject* set_secret(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"name", "value", nullptr};
    PyObject *name_obj = nullptr, *value_obj = nullptr;
    if (!parse(args, kwargs, "OO:set", keywords, {&name_obj, &value_obj})) return nullptr;
    std::string name;
    Secret value;
    if (!str_arg("set", "name", name_obj, name)) return nullptr;
    if (!bytes_arg("set", "value", value_obj, value)) return nullptr;

    const auto& vault = handle_of(self);
    return call(
        [&] {
            auto version = vault.set_secret(name, value.view());
            // The value is cleared once the call has returned, on success and on a library error
            // alike, and before the version is turned into a Python int.
            value.clear();
            return version;
        },
        PyLong_FromUnsignedLongLong);
}

PyObject* load_items(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"only", nullptr};
    PyObject* only_obj = nullptr;
    if (!parse(args, kwargs, "|O:load_items", keywords, {&only_obj})) return nullptr;
    // Stays empty for None or no argument, and holds a list, possibly an empty one, otherwise. The
    // handle is passed that difference.
    std::optional<std::vector<std::string>> only;
    if (!names_arg("load_items", "only", only_obj, only)) return nullptr;

    const auto& vault = handle_of(self);
    return call([&] { return vault.readable(only); }, [](const zv::vault::SecretSet& set) -> PyObject* {
        PyObject* out = PyList_New(static_cast<Py_ssize_t>(set.size()));
        if (out == nullptr) return nullptr;
        for (std::size_t i = 0; i < set.size(); ++i) {
            // The tuple takes over both new objects. If either is null, Py_BuildValue releases the
            // other and returns null, so one test covers both.
            PyObject* item = Py_BuildValue("(NN)", text(set[i].name), bytes_of(set[i].value));
            if (item == nullptr) {
                Py_DECREF(out);
                return nullptr;
            }
            PyList_SetItem(out, static_cast<Py_ssize_t>(i), item);
        }
        return out;
    });
}

// Shared shape of a config in Python: name, version, format as text, body as bytes, for example
// ("app", 3, "toml", b"..."). The body stays bytes and is not decoded here.
PyObject* config_tuple(const zv::vault::ConfigDocument& doc) {
    return Py_BuildValue("(NKNN)", text(doc.name), static_cast<unsigned long long>(doc.version),
                         text(doc.format.text()), bytes_of(doc.body));
}

PyObject* get_config(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"name", "version", nullptr};
    PyObject *name_obj = nullptr, *version_obj = nullptr;
    if (!parse(args, kwargs, "O|O:get_config", keywords, {&name_obj, &version_obj})) return nullptr;
    std::string name;
    std::optional<std::uint64_t> version;
    if (!str_arg("get_config", "name", name_obj, name)) return nullptr;
    if (!version_arg("get_config", "version", version_obj, version)) return nullptr;

    const auto& vault = handle_of(self);
    // Both branches return the same result type, which is what lets one lambda serve the latest
    // and a numbered version.
    return call([&] { return version ? vault.config_version(name, *version) : vault.config(name); }, config_tuple);
}

PyObject* list_configs(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, ":list_configs", const_cast<char**>(keywords))) return nullptr;
    const auto& vault = handle_of(self);
    return call([&] { return vault.list_configs(); }, entries);
}

PyObject* set_config(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"name", "body", "format", "allow_literals", "expect_version", "expect_absent",
                                     nullptr};
    PyObject *name_obj = nullptr, *body_obj = nullptr, *format_obj = nullptr, *literals_obj = nullptr,
             *expect_version_obj = nullptr, *absent_obj = nullptr;
    if (!parse(args, kwargs, "OOO|OOO:set_config", keywords,
               {&name_obj, &body_obj, &format_obj, &literals_obj, &expect_version_obj, &absent_obj}))
        return nullptr;
    std::string name, format_text;
    zv::vault::NewConfig config;
    // Empty and false are the defaults that remain when the optional arguments are left out;
    // allow_literals keeps whatever NewConfig starts with.
    std::optional<std::uint64_t> expect_version;
    bool expect_absent = false;
    if (!str_arg("set_config", "name", name_obj, name)) return nullptr;
    if (!bytes_arg("set_config", "body", body_obj, config.body)) return nullptr;
    if (!str_arg("set_config", "format", format_obj, format_text)) return nullptr;
    if (!bool_arg("set_config", "allow_literals", literals_obj, config.allow_literals)) return nullptr;
    if (!version_arg("set_config", "expect_version", expect_version_obj, expect_version)) return nullptr;
    if (!bool_arg("set_config", "expect_absent", absent_obj, expect_absent)) return nullptr;

    // Comes after all type checks, so a wrong type in a later argument is reported before an
    // unknown format. The refusal is made here without any call to the handle.
    const auto format = zv::vault::ConfigFormat::parse(format_text);
    if (!format) {
        return refuse("unsupported_format",
                      zv::proto::path::quote(format_text) + " is not a config format; use toml, json, yaml or text");
    }
    config.format = *format;
    // A version is looked at first, so with expect_version=3 the expectation is version 3 whatever
    // expect_absent says. With neither given, or with None and False, no expectation is placed on
    // the current state.
    config.expect = expect_version  ? zv::vault::Expect::version(*expect_version)
                    : expect_absent ? zv::vault::Expect::fresh()
                                    : zv::vault::Expect::any();

    const auto& vault = handle_of(self);
    // Moving the config out of the captured variable is fine because `unlocked` runs the lambda
    // once; a second run would find it moved from.
    return call([&] { return vault.set_config(name, std::move(config)); }, PyLong_FromUnsignedLongLong);
}

PyObject* verify_audit(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"known", nullptr};
    PyObject* known_obj = nullptr;
    if (!parse(args, kwargs, "|O:verify_audit", keywords, {&known_obj})) return nullptr;
    std::optional<zv::proto::audit::ChainHead> known;
    // Absent and None both mean no known head. An empty str is neither: it has no colon and is
    // refused.
    if (known_obj != nullptr && known_obj != Py_None) {
        std::string known_text;
        if (!str_arg("verify_audit", "known", known_obj, known_text)) return nullptr;
        known = read_head(known_text);
        if (!known) return refuse("invalid_audit_head", "not an audit head returned by verify_audit");
    }

    const auto& vault = handle_of(self);
    return call([&] { return vault.verify_audit(known); }, [](const zv::vault::audit::AuditReport& report) -> PyObject* {
        // `head` is a new reference in both cases, the text or None, so the release on the failure
        // path below is right for either.
        PyObject* head = report.head ? text(write_head(*report.head)) : Py_NewRef(Py_None);
        if (head == nullptr) return nullptr;
        PyObject* newer = nullptr;
        if (report.newer) {
            // The seq may be missing although a newer format was seen. Row 120 in format 3 gives
            // (120, 3); without a seq the pair is (None, 3).
            PyObject* seq = report.newer->seq
                                ? PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(*report.newer->seq))
                                : Py_NewRef(Py_None);
            newer = seq == nullptr ? nullptr
                                   : Py_BuildValue("(NK)", seq, static_cast<unsigned long long>(report.newer->format));
        } else {
            newer = Py_NewRef(Py_None);
        }
        // Reached with null if the seq or the pair could not be made; `head` is not yet part of a
        // tuple then and has to be released by hand.
        if (newer == nullptr) {
            Py_DECREF(head);
            return nullptr;
        }
        // Gives (head, None) when no newer format was met and (head, (seq, format)) otherwise. N
        // moves both references into the tuple.
        return Py_BuildValue("(NN)", head, newer);
    });
}

template <auto F>
PyCFunction cfunc() {
    // Python's table type describes a function of two arguments, while these take three. The step
    // through a plain function pointer permits the conversion, and METH_KEYWORDS in each row makes
    // Python call them with three.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(F));
}

// METH_STATIC is why from_token_file gets no class and uses g_type, which is set by then because
// the method is reached through that type. A row without METH_KEYWORDS would be called with too
// few arguments. The null row ends the table.
PyMethodDef g_methods[] = {
    {"from_token_file", cfunc<from_token_file>(), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "from_token_file(path, server)\n--\n\n"
     "Open the vault of the token in `path`: mode 0600 or 0400, checked\n"
     "before the file is read, and exactly one token."},
    {"get_bytes", cfunc<get_bytes>(), METH_VARARGS | METH_KEYWORDS, "get_bytes($self, name, version=None)\n--\n\n"},
    {"list", cfunc<list_secrets>(), METH_VARARGS | METH_KEYWORDS,
     "list($self)\n--\n\n"
     "`(name, version, updated_at, size)` for every live user secret."},
    {"set", cfunc<set_secret>(), METH_VARARGS | METH_KEYWORDS,
     "set($self, name, value)\n--\n\n"
     "Create or update `name`; returns the new version."},
    {"load_items", cfunc<load_items>(), METH_VARARGS | METH_KEYWORDS,
     "load_items($self, only=None)\n--\n\n"
     "`(name, value)` for every live secret this token may read, or just\n"
     "`only` (each of which must exist). Every value is verified."},
    {"get_config", cfunc<get_config>(), METH_VARARGS | METH_KEYWORDS,
     "get_config($self, name, version=None)\n--\n\n"
     "`(name, version, format, body)` of a config document."},
    {"list_configs", cfunc<list_configs>(), METH_VARARGS | METH_KEYWORDS,
     "list_configs($self)\n--\n\n"
     "`(name, version, updated_at, size)` for every live config."},
    {"set_config", cfunc<set_config>(), METH_VARARGS | METH_KEYWORDS,
     "set_config($self, name, body, format, allow_literals=False, expect_version=None, expect_absent=False)\n--\n\n"
     "Write config `name`; returns the new version. The SDK checks the\n"
     "body's format and refuses credential literals before any request."},
    {"verify_audit", cfunc<verify_audit>(), METH_VARARGS | METH_KEYWORDS,
     "verify_audit($self, known=None)\n--\n\n"
     "Verify the vault's audit chain from `known` (a head an earlier call\n"
     "returned) or from the first row the server serves. Returns the new head,\n"
     "which is opaque, and, when the chain continues in a row format this build\n"
     "does not know, the pair (first unverifiable seq, its format): the rows\n"
     "from that one on are not verified and nothing warns of it, so a caller\n"
     "that needs the whole chain checked looks at the pair."},
    {nullptr, nullptr, 0, nullptr},
};

// The null in the third column is the setter, so assigning to one of these raises AttributeError.
PyGetSetDef g_getset[] = {
    {"scope", get_scope, nullptr, "meta, append, read, admin, config or config-write.", nullptr},
    {"vault_id", get_vault_id, nullptr, nullptr, nullptr},
    {"last_expires_at", get_last_expires_at, nullptr,
     "The vault expiry the server reported on the latest response (Unix\n"
     "seconds).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>("Vault(token, server)\n--\n\nOne vault, opened with a token.")},
    {Py_tp_new, reinterpret_cast<void*>(vault_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(vault_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(vault_repr)},
    {Py_tp_methods, g_methods},
    {Py_tp_getset, g_getset},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE Python code cannot subclass Vault, so vault_new is handed this very
// type. Garbage collection is not asked for because an instance holds no Python objects beyond its
// type. The size covers the handle pointer next to the object header.
PyType_Spec g_spec = {
    "zemlar_vault._native.Vault",
    static_cast<int>(sizeof(PyVault)),
    0,
    Py_TPFLAGS_DEFAULT,
    g_slots,
};

}  // namespace

PyObject* vault_type() {
    // g_type keeps the first reference and the caller gets a second, which add() in the module
    // body consumes. If creation fails, g_type stays null and the next call tries again.
    if (g_type == nullptr) g_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&g_spec));
    if (g_type == nullptr) return nullptr;
    return Py_NewRef(reinterpret_cast<PyObject*>(g_type));
}

}  // namespace zv_py
