#pragma once
/// How the native engine computes: float32, bfloat16 (f32 accumulation) or int8 with calibrated
/// scales, and what the CPU must have for each.
#include <memory>
#include <optional>
#include <string>

namespace cls_pred::native {

struct calibration;

enum class compute_type { float32, bfloat16, int8 };

/// "float32", "bfloat16" or "int8".
const char* compute_type_name(compute_type t) noexcept;
/// The type of that name; nullopt for any other text.
std::optional<compute_type> compute_type_named(const std::string& name) noexcept;
/// "float32, bfloat16, int8": the valid names, as errors list them.
const char* compute_type_names() noexcept;

/// The instructions computing in `t` needs that this CPU lacks, as oneDNN sees the CPU (so
/// DNNL_MAX_CPU_ISA limits it too): "AVX512_BF16", "VNNI (AVX512_VNNI or AVX_VNNI)"; empty when
/// it has them.
std::string missing_instructions(compute_type t);

/// A network's compute type and, for int8, the calibration its scales come from.
struct precision {
  compute_type type = compute_type::float32;
  std::shared_ptr<const calibration> scales;  ///< int8 only
};

}  // namespace cls_pred::native
