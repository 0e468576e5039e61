/*
 * Turns a declared parameter list into slots and a text signature, and binds the arguments of each
 * call to those slots, raising CallError in CPython's wording when they do not fit. Construction
 * leaves the interpreter alone; prepare() finishes the work on the first text() or bind() by
 * interning names and writing the remaining defaults. Member declarations also enter a table by
 * name, which the detail functions consult when a callable is set up. At call time those functions
 * find the instance, bind the rest and turn a CallError into a TypeError under the class-qualified
 * name.
 */
#include "binder.hpp"

#include <cstring>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

namespace ov {

// Reads the list left to right, building slots and text together. For {"self", "/",
// {"expand_related", Py_True}} the instance is "self" and positional-only, one positional slot
// exists, positional_ is 1 and the text is "(self, /, expand_related=True)".
Signature::Signature(const char* name, std::initializer_list<Param> params) : name_(name) {
    Slot::Kind kind = Slot::positional;
    std::string t = "(";
    bool first = true;
    for (const Param& p : params) {
        const char* n = p.name;
        if (!first) t += ", ";
        t += n;
        // Only the first name can be the instance. It gets no slot, so slot i matches args[i] once
        // the calling convention has split the instance off.
        if (first && (std::strcmp(n, "self") == 0 || std::strcmp(n, "cls") == 0)) {
            instance_ = n;
            first = false;
            continue;
        }
        first = false;
        if (std::strcmp(n, "/") == 0) {
            // Everything declared so far, the instance too, is positional-only.
            for (Slot& s : slots_) s.kind = Slot::positional_only;
            instance_positional_only_ = instance_ != nullptr;
            continue;
        }
        if (std::strcmp(n, "*") == 0) {
            kind = Slot::keyword_only;
            continue;
        }
        // No slot for this one: bind() only asks whether var_keyword_ is set and sends unmatched
        // keywords to `extra`.
        if (n[0] == '*' && n[1] == '*') {
            var_keyword_ = n + 2;
            continue;
        }
        // Members that take any positional arguments bind them themselves.
        if (n[0] == '*') throw std::logic_error(std::string(name) + ": *args is not a declared parameter");
        // The key stays empty until prepare(), because interning a string needs the interpreter.
        slots_.push_back(Slot{n, p.dflt, kind, py::handle()});
        // Keyword-only slots follow all the positional ones, so positional_ is also the index of
        // the first keyword-only slot; bind() relies on that.
        if (kind != Slot::keyword_only) ++positional_;
        if (p.dflt) {
            t += '=';
            // Only addresses are compared here, which works before the interpreter has started.
            if (p.dflt == Py_None) t += "None";
            else if (p.dflt == Py_True) t += "True";
            else if (p.dflt == Py_False) t += "False";
            else t += '\x01';  // written with repr() once the interpreter is reached
        }
    }
    t += ')';
    text_ = std::move(t);
}

// Does its work once, on mutable members. If interning or a repr() raises, prepared_ stays false
// and text_ keeps its marks, so the next call starts over.
void Signature::prepare() const {
    if (prepared_) return;
    for (Slot& s : slots_) {
        PyObject* key = PyUnicode_InternFromString(s.name);
        if (!key) throw py::error_already_set();
        s.key = key;  // leaked: declarations live as long as their module
    }
    // Defaults other than None/True/False are written with repr().
    std::string t;
    // Marks stand in slot order, so one forward cursor pairs them up. With a=None, b=1, c=2 the
    // first mark skips a and takes b, and the second takes c.
    size_t slot = 0;
    for (char c : text_) {
        if (c != '\x01') {
            t += c;
            continue;
        }
        while (slot < slots_.size() &&
               (!slots_[slot].dflt || slots_[slot].dflt == Py_None || slots_[slot].dflt == Py_True ||
                slots_[slot].dflt == Py_False))
            ++slot;
        t += py::repr(slots_[slot].dflt).cast<std::string>();
        ++slot;
    }
    text_ = std::move(t);
    prepared_ = true;
}

// After prepare() the text is not rewritten, so the reference, and a c_str() taken from it, stay
// good for the life of the signature.
const std::string& Signature::text() const {
    prepare();
    return text_;
}

void Signature::fail(const std::string& what) const { throw CallError(name_, what); }

namespace {

std::string quoted_list(const std::vector<const char*>& names) {
    // CPython: 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += '\'';
        out += names[i];
        out += '\'';
    }
    return out;
}

}  // namespace

// Reads the half-filled result of bind(): an empty entry without a default is missing. One call
// reports one kind of parameter. For (self, a, b) called with nothing the message is "missing 3
// required positional arguments: 'self', 'a', and 'b'".
void Signature::missing(const std::vector<py::object>& out, bool keyword_only, bool instance_given) const {
    std::vector<const char*> names;
    if (!keyword_only && !instance_given && instance_) names.push_back(instance_);
    for (size_t i = 0; i < slots_.size(); ++i) {
        bool kw = slots_[i].kind == Slot::keyword_only;
        if (kw == keyword_only && !out[i] && !slots_[i].dflt) names.push_back(slots_[i].name);
    }
    fail("missing " + std::to_string(names.size()) + " required " + (keyword_only ? "keyword-only" : "positional") +
         " argument" + (names.size() == 1 ? "" : "s") + ": " + quoted_list(names));
}

// `given` already includes the instance. For (self, a, b=None), declared is 3 and defaults is 1,
// so four given arguments read "takes from 2 to 3 positional arguments but 4 were given". With a
// keyword-only argument also given, the end becomes "but 4 positional arguments (and 1
// keyword-only argument) were given".
std::string Signature::count_message(size_t given, size_t kwonly_given) const {
    const size_t declared = positional_ + (instance_ ? 1 : 0);
    size_t defaults = 0;
    for (size_t i = 0; i < positional_; ++i) defaults += slots_[i].dflt ? 1 : 0;
    std::string sig;
    bool plural;
    if (defaults) {
        sig = "from " + std::to_string(declared - defaults) + " to " + std::to_string(declared);
        plural = true;
    } else {
        sig = std::to_string(declared);
        plural = declared != 1;
    }
    std::string kw;
    if (kwonly_given) {
        kw = std::string(" positional argument") + (given != 1 ? "s" : "") + " (and " + std::to_string(kwonly_given) +
             " keyword-only argument" + (kwonly_given != 1 ? "s" : "") + ")";
    }
    return "takes " + sig + " positional argument" + (plural ? "s" : "") + " but " + std::to_string(given) + kw +
           (given == 1 && !kwonly_given ? " was" : " were") + " given";
}

std::vector<py::object> Signature::bind(const py::args& args, const py::kwargs& kwargs, py::dict* extra) const {
    return bind(args, kwargs, extra, true);
}

// With instance_given false, bind() ends in missing() at the latest, even when the other
// parameters are all there. `extra` only receives further keywords and is dropped; the throw after
// it keeps the [[noreturn]] promise.
void Signature::refuse_without_instance(const py::kwargs& kwargs) const {
    py::dict extra;
    bind(py::args(), kwargs, &extra, false);
    throw std::logic_error("a call without its instance was bound");
}

// The order of the checks decides which error a wrong call gets: bad keywords first, then too many
// positions, then missing arguments. The result has one entry per slot: (self, a, b=None) called
// with a=1 gives [1, None].
std::vector<py::object> Signature::bind(const py::args& args, const py::kwargs& kwargs, py::dict* extra,
                                        bool instance_given) const {
    prepare();
    const size_t n = slots_.size();
    const size_t given = PyTuple_GET_SIZE(args.ptr());
    const size_t offset = instance_ ? 1 : 0;  // the instance counts in CPython's messages
    std::vector<py::object> out(n);
    // Surplus positions are left out here and counted after the keywords, so that a keyword error
    // is raised before a count error.
    for (size_t i = 0; i < given && i < positional_; ++i) out[i] = args[i];

    if (PyDict_GET_SIZE(kwargs.ptr())) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
            // First pass, by identity: keyword names written in a call are normally interned, as
            // the slot keys are, so this usually finds the slot without comparing strings.
            size_t j = 0;
            for (; j < n; ++j) {
                if (slots_[j].kind == Slot::positional_only) continue;
                if (slots_[j].key.ptr() == key) break;
            }
            // When the instance is positional-only, a keyword of the same name passes through with
            // j still equal to n, and then goes to `extra` or is refused like an unknown one.
            if (j == n && instance_ && PyUnicode_CompareWithASCIIString(key, instance_) == 0) {
                // The instance is always given by position.
                if (!instance_positional_only_) fail(std::string("got multiple values for argument '") + instance_ + "'");
            } else if (j == n) {
                // Second pass, by equality, for names that are equal but not the same object, such
                // as keys built at run time and passed with **.
                for (j = 0; j < n; ++j) {
                    if (slots_[j].kind == Slot::positional_only) continue;
                    int eq = PyObject_RichCompareBool(slots_[j].key.ptr(), key, Py_EQ);
                    if (eq < 0) throw py::error_already_set();
                    if (eq) break;
                }
            }
            if (j < n) {
                // The slot was already filled, by position or by an earlier keyword.
                if (out[j]) fail("got multiple values for argument '" + py::str(key).cast<std::string>() + "'");
                out[j] = py::reinterpret_borrow<py::object>(value);
                continue;
            }
            // Both searches skip positional-only slots, so such a name given by keyword also lands
            // here and is taken as a further keyword, as Python does for f(a, /, **kw). Without
            // `extra` it is accepted and dropped.
            if (var_keyword_) {
                if (extra) (*extra)[key] = value;
                continue;
            }
            std::vector<const char*> positional_only_as_keyword;
            // CPython names every positional-only parameter passed by keyword
            // before it complains of an unknown keyword.
            std::string k = py::str(key).cast<std::string>();
            if (instance_positional_only_ && PyDict_GetItemString(kwargs.ptr(), instance_))
                positional_only_as_keyword.push_back(instance_);
            for (size_t s = 0; s < n; ++s) {
                if (slots_[s].kind == Slot::positional_only && PyDict_GetItemString(kwargs.ptr(), slots_[s].name))
                    positional_only_as_keyword.push_back(slots_[s].name);
            }
            if (!positional_only_as_keyword.empty()) {
                std::string names;
                for (size_t s = 0; s < positional_only_as_keyword.size(); ++s) {
                    if (s) names += ", ";
                    names += positional_only_as_keyword[s];
                }
                fail("got some positional-only arguments passed as keyword arguments: '" + names + "'");
            }
            fail("got an unexpected keyword argument '" + k + "'");
        }
    }
    if (given > positional_) {
        size_t kwonly_given = 0;
        // Must run before defaults are filled in: at this point a non-empty keyword-only entry is
        // one the caller gave.
        for (size_t i = positional_; i < n; ++i) kwonly_given += out[i] ? 1 : 0;
        fail(count_message(given + offset, kwonly_given));
    }
    bool missing_positional = false, missing_keyword = false;
    for (size_t i = 0; i < n; ++i) {
        if (out[i]) continue;
        if (slots_[i].dflt) {
            out[i] = py::reinterpret_borrow<py::object>(slots_[i].dflt);
        } else if (slots_[i].kind == Slot::keyword_only) {
            missing_keyword = true;
        } else {
            missing_positional = true;
        }
    }
    // CPython counts a missing instance among the missing positional
    // arguments, before it looks at the keyword-only ones.
    if (missing_positional || !instance_given) missing(out, false, instance_given);
    if (missing_keyword) missing(out, true, true);
    return out;
}

namespace {
// The module's member declarations by name; a name declared twice with
// different parameters maps to null (its callables must say their text).
// Leaked, and it holds no Python object.
std::unordered_map<std::string_view, const MemberSignature*>& declarations() {
    // Made on first use, so declarations in different source files can register in whatever order
    // their constructors run. The keys view the declared names, which must therefore outlive the
    // table.
    static auto* map = new std::unordered_map<std::string_view, const MemberSignature*>();
    return *map;
}
}  // namespace

MemberSignature::MemberSignature(const char* name, std::initializer_list<Param> params) : Signature(name, params) {
    // The table keeps the address of the first declaration of a name. A second one with the same
    // text changes nothing; one with another text sets the entry to null, and it stays null for
    // later ones.
    auto [it, fresh] = declarations().emplace(name, this);
    if (!fresh && it->second && it->second->declared_text() != declared_text()) it->second = nullptr;
}

namespace detail {

// A usable declaration wins, but a text given alongside it must match exactly or module setup
// fails with a logic_error. With no declaration, or an ambiguous name, the given text is used,
// then the fallback.
const char* declared_text(const char* name, const char* given, const char* fallback) {
    auto it = declarations().find(name);
    if (it == declarations().end() || !it->second) return given ? given : fallback;
    const std::string& text = it->second->text();
    if (given && text != given) {
        throw std::logic_error(std::string(name) + ": the text signature " + given + " differs from its declaration " +
                               text);
    }
    return text.c_str();
}

// Null means either an unknown name or one declared with different parameters.
const Signature* declaration(const char* name) {
    auto it = declarations().find(name);
    return it == declarations().end() ? nullptr : it->second;
}

// Owner "A" twice keeps "A"; a different owner "B" then clears the name for good, since `shared`
// makes later calls return at once.
void MemberInfo::owned_by(const std::string& owner) {
    if (shared) return;
    if (qualname.empty()) {
        qualname = owner;
    } else if (qualname != owner) {
        // One implementation for members of several classes: which one was
        // called is not known here.
        shared = true;
        qualname.clear();
    }
}

const char* qualified_name(const MemberInfo& member) {
    return member.qualname.empty() ? member.name : member.qualname.c_str();
}

// A CallError that names another member came from a call made inside this one, so it passes on
// unchanged. So does one for a member with no single owner.
void requalified(const MemberInfo& member, const CallError& e) {
    if (member.qualname.empty() || !member.name || std::strcmp(e.member(), member.name) != 0) throw e;
    throw py::type_error(member.qualname + "() " + e.text());
}

py::object instance_by_keyword(const MemberInfo& member, py::kwargs& kwargs) {
    const Signature* sig = member.declaration;
    if (sig) {
        const char* key = sig->instance_keyword();
        if (key && kwargs.contains(key)) {
            // The instance is taken out of kwargs, or the later bind() would refuse it as a second
            // value for the same argument.
            py::object self = kwargs[key];
            PyDict_DelItemString(kwargs.ptr(), key);
            return self;
        }
        sig->refuse_without_instance(kwargs);
    }
    // A member that binds its arguments itself ("(self, *args, **kwargs)").
    const char* text = member.text ? member.text : "";
    // Accepts texts such as "(self, *args, **kwargs)" but not "(self, /", whose instance cannot be
    // given by keyword.
    if (std::strncmp(text, "(self", 5) == 0 && std::strncmp(text, "(self, /", 8) != 0 && kwargs.contains("self")) {
        py::object self = kwargs["self"];
        PyDict_DelItemString(kwargs.ptr(), "self");
        return self;
    }
    throw py::type_error(std::string(member.name ? qualified_name(member) : "method") +
                         "() missing 1 required positional argument: 'self'");
}

// Fills the member once; a set name means it is done. Where neither the table nor the two known
// texts give a declaration, it stays null and call_unary_method refuses further arguments itself.
void declare_unary_method(MemberInfo& member, const char* name, const char* text) {
    if (member.name) return;
    member.name = name;
    member.text = text;
    member.declaration = declaration(name);
    if (member.declaration) return;
    // Leaked, as every declaration: it lives as long as the module.
    if (std::strcmp(text, "(self, /)") == 0) member.declaration = new Signature(name, {"self", "/"});
    else if (std::strcmp(text, "(self)") == 0) member.declaration = new Signature(name, {"self"});
}

py::object call_unary_method(const MemberInfo& member, Unary f, PyObject* const* args, Py_ssize_t n,
                             PyObject* kwnames) {
    py::kwargs kwargs;
    Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // Vectorcall layout: the n positional values come first in `args`, then the keyword values in
    // the order of kwnames.
    for (Py_ssize_t i = 0; i < keywords; ++i) kwargs[PyTuple_GET_ITEM(kwnames, i)] = args[n + i];
    try {
        // No positional argument means the function was called from the class, so the instance may
        // still come by keyword.
        py::object self = n ? py::reinterpret_borrow<py::object>(args[0]) : instance_by_keyword(member, kwargs);
        py::tuple rest(n ? n - 1 : 0);
        for (Py_ssize_t i = 1; i < n; ++i) rest[i - 1] = py::reinterpret_borrow<py::object>(args[i]);
        if (member.declaration) {
            // Bound only for the errors it raises; the result is dropped because f takes the
            // instance alone.
            member.declaration->bind(py::reinterpret_borrow<py::args>(rest), kwargs);
        } else if (py::len(rest) || py::len(kwargs)) {
            throw py::type_error(std::string(qualified_name(member)) + "() takes no arguments");
        }
        // Inside the try, so a CallError raised within f also reaches requalified(), which tells
        // the two apart by member name.
        return f(self);
    } catch (const CallError& e) {
        requalified(member, e);
    }
}

}  // namespace detail

}  // namespace ov
