// Python face of the hpo subsystem; its classes and functions arrive with the subsystem.
#include "binding/callable.hpp"
#include "modules.hpp"

namespace vesk::py {

void register_hpo_module(PyObject* module) { add_string(module, "__version__", kSubmoduleVersion); }

}  // namespace vesk::py
