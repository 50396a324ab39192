// What the CPU offers, as oneDNN sees it: apart from the names of the compute types, so that a
// program reading settings alone does not load oneDNN.
#include <oneapi/dnnl/dnnl.hpp>

#include "cls_pred/native/precision.h"

namespace cls_pred::native {

std::string missing_instructions(compute_type t) {
  // oneDNN's ISA values are sets of bits: an ISA has another's when it holds all of its bits.
  const auto isa = static_cast<unsigned>(dnnl::get_effective_cpu_isa());
  const auto has = [isa](dnnl::cpu_isa want) {
    const auto w = static_cast<unsigned>(want);
    return (isa & w) == w;
  };
  if (t == compute_type::bfloat16 && !has(dnnl::cpu_isa::avx512_core_bf16)) return "AVX512_BF16";
  if (t == compute_type::int8 && !has(dnnl::cpu_isa::avx512_core_vnni) && !has(dnnl::cpu_isa::avx2_vnni))
    return "VNNI (AVX512_VNNI or AVX_VNNI)";
  return "";
}

}  // namespace cls_pred::native
