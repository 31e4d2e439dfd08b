#pragma once
// The registration operation of each subsystem's Python face: each fills the module it is
// given, in its fixed attribute order, and throws vesk::py::PythonError on failure.
#include "binding/ref.hpp"

namespace vesk::rl {
class TradingEnv;
}

namespace vesk::py {

// `_native.__version__`.
inline constexpr const char kNativeVersion[] = "0.1.0";
// `__version__` of the submodules that have one, and `VERSION` of the RL module.
inline constexpr const char kSubmoduleVersion[] = "0.1.1";

void build_vesk_rl(PyObject* module);            // rl.cpp
// The class TradingVecEnv, whose environments `make_env` builds from dicts of TradingEnv's
// keyword arguments.
using MakeCoreEnv = rl::TradingEnv (*)(PyObject* kwargs);
void add_vector_env(PyObject* module, MakeCoreEnv make_env);  // rl_vector.cpp
void register_tracker_module(PyObject* module);  // tracker.cpp
void register_registry_module(PyObject* module); // registry.cpp
void register_hpo_module(PyObject* module);      // hpo.cpp
// py_compute_pareto_front, py_compute_hypervolume, in that order.
void add_pareto_functions(PyObject* module);     // hpo_pareto.cpp
void register_walk_forward_module(PyObject* module);  // walk_forward.cpp
void register_distributed_module(PyObject* module);   // distributed.cpp
void build_vesk_llm(PyObject* module);           // llm.cpp
void register_trading_module(PyObject* module);  // trading.cpp

}  // namespace vesk::py
