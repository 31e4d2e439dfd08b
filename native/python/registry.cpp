// Python face of the model registry: _native.registry. Every operation runs to completion on
// the calling thread; registry and storage failures become RuntimeError with the error's
// diagnostic form, bad input (a version text, a model name, a path holding NUL) ValueError.
#include <fmt/format.h>

#include "binding/class.hpp"
#include "core/quote.hpp"
#include "modules.hpp"
#include "registry/local_storage.hpp"
#include "registry/registry.hpp"

namespace vesk::py {
namespace {

using namespace vesk::registry;

// The storage is held through a shared pointer, so a ModelRegistry built from this object shares
// ownership of the same LocalStorage, and either Python object can be freed first.
struct PyLocalStorage {
  std::shared_ptr<LocalStorage> storage;
};
struct PyModelRegistry {
  std::shared_ptr<ModelRegistry> registry;
};

// Only an invalid name counts as bad input and becomes ValueError. Every other registry or storage
// kind becomes RuntimeError. Both carry the error's diagnostic text, and neither returns.
[[noreturn]] void raise_registry_error(const RegistryError& error) {
  if (error.kind == RegistryError::Kind::InvalidName) raise_value_error(error.diagnostic());
  raise_runtime_error(error.diagnostic());
}

// Unwraps a registry result or raises, so callers can use the value directly. The value is moved
// out, because the expected is a by-value temporary.
template <class T>
T checked(std::expected<T, RegistryError> result) {
  if (!result) raise_registry_error(result.error());
  return std::move(*result);
}

// A path argument: a str without NUL, which the system would silently cut the path at.
std::string path_argument(Arg a) {
  std::string path = to_str(a);
  // For example, "models\0x" would reach the system as "models", so it is refused before any
  // registry call.
  if (path.find('\0') != std::string::npos) raise_value_error("embedded null byte");
  return path;
}

// A version number given by the caller that does not read is bad input (the registry running out
// of numbers is a failure of the registration, and stays a RuntimeError).
SemVer version_argument(Arg a) {
  // An unreadable version fails here with the parser's own diagnostic, before the registry is
  // consulted.
  auto version = SemVer::parse(to_str(a));
  if (!version) raise_value_error(version.error().diagnostic());
  return *version;
}

Ref version_dict(const ModelVersion& v) {
  // The keys are built once, on first call, and reused for every dict. The dict's key order is the
  // order of the set calls below.
  static const Key name("name"), version("version"), stage("stage"), description("description"),
      size("artifact_size_bytes"), hash("artifact_hash"), uri("storage_uri");
  return DictBuilder()
      .set(name, py_str(v.name))
      .set(version, py_str(v.version.to_string()))
      .set(stage, py_str(stage_text(v.stage)))
      .set(description, py_str(v.metadata.description))
      .set(size, py_int(v.artifact_size_bytes))
      .set(hash, py_str(v.artifact_hash))
      .set(uri, py_str(v.storage_uri))
      .done();
}

// ---- LocalStorage

PyLocalStorage construct_storage(const Args& a) { return {checked(LocalStorage::create(path_argument(a[0])))}; }

Ref storage_base_dir(const PyLocalStorage& s, const Args&) { return py_str(s.storage->base_dir()); }

std::string storage_repr(const PyLocalStorage& s) { return fmt::format("LocalStorage(base_dir={})", quoted(s.storage->base_dir())); }

PyObject* storage_class() {
  return class_object<PyLocalStorage>([] {
    return ClassDef<PyLocalStorage>{
        .doc = "LocalStorage(base_dir)\n--\n\nLocalStorage Python 接口",
        .construct = construct_storage,
        .methods = {method<&storage_base_dir>("base_dir($self)\n--\n\n")},
        .repr = storage_repr,
    };
  });
}

// ---- ModelRegistry

PyModelRegistry construct_registry(const Args& a) {
  // The first argument must be a LocalStorage instance. Only its shared storage pointer is taken,
  // so several registries can share one storage.
  const std::shared_ptr<LocalStorage> storage = instance_argument<PyLocalStorage>(a[0]).storage;
  // A None persist_dir selects the plain registry. Any other value must be a NUL-free path and
  // selects the persisting one.
  if (a[1].is_none()) return {checked(ModelRegistry::create(storage))};
  return {checked(ModelRegistry::with_persist_dir(storage, path_argument(a[1])))};
}

Ref registry_register(const PyModelRegistry& r, const Args& a) {
  // All three arguments are converted before the registry is called, so a bad description or path
  // raises before anything is registered.
  const std::string name = to_str(a[0]);
  const std::string artifact_path = path_argument(a[1]);
  const std::string description = to_str(a[2]);
  return version_dict(checked(r.registry->register_(name, artifact_path, description)));
}

Ref registry_promote(const PyModelRegistry& r, const Args& a) {
  const std::string name = to_str(a[0]);
  // The version is parsed first, so an unreadable version is a ValueError and the registry is
  // never asked to promote.
  const SemVer version = version_argument(a[1]);
  return version_dict(checked(r.registry->promote_to_production(name, version)));
}

Ref registry_get_production(const PyModelRegistry& r, const Args& a) {
  return version_dict(checked(r.registry->get_production(to_str(a[0]))));
}

// The list of model names is converted as it comes, with no error path.
Ref registry_list_models(const PyModelRegistry& r, const Args&) { return py_list(r.registry->list_models()); }

// The result is a plain bool. Missing model, version or file come back as registry errors and are
// raised through checked.
Ref registry_verify(const PyModelRegistry& r, const Args& a) {
  const std::string name = to_str(a[0]);
  const SemVer version = version_argument(a[1]);
  return py_bool(checked(r.registry->verify(name, version)));
}

std::string registry_repr(const PyModelRegistry& r) {
  // The repr asks the registry for its full model list on each call, and prints only the count.
  return fmt::format("ModelRegistry(models={})", r.registry->list_models().size());
}

PyObject* registry_class() {
  return class_object<PyModelRegistry>([] {
    return ClassDef<PyModelRegistry>{
        .doc = "ModelRegistry(storage, persist_dir)\n--\n\nModelRegistry Python 接口（异步操作以阻塞至完成的方式暴露）",
        .construct = construct_registry,
        .methods =
            {
                method<&registry_register>("register($self, name, artifact_path, description)\n--\n\n"),
                method<&registry_promote>("promote_to_production($self, name, version)\n--\n\n"),
                method<&registry_get_production>("get_production($self, name)\n--\n\n"),
                method<&registry_list_models>("list_models($self)\n--\n\n"),
                method<&registry_verify>(
                    "verify($self, name, version)\n--\n\n"
                    "Whether the stored artifact of the version still has its recorded size and SHA-256, read "
                    "again from the store. RuntimeError when the model, the version or the file is missing."),
            },
        .repr = registry_repr,
    };
  });
}

}  // namespace

// The module's attributes are added in a fixed order: LocalStorage, ModelRegistry, then
// __version__.
void register_registry_module(PyObject* module) {
  add_attribute(module, "LocalStorage", Ref::borrow(storage_class()));
  add_attribute(module, "ModelRegistry", Ref::borrow(registry_class()));
  add_string(module, "__version__", kSubmoduleVersion);
}

}  // namespace vesk::py
