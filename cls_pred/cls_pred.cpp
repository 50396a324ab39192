// Construction and the setting operations of the predictor.
#include "cls_pred/cls_pred.h"

namespace cls_pred {

cls_pred::cls_pred(std::shared_ptr<model_config> config) : _model_config(std::move(config)) {
  if (!_model_config) throw error("cls_pred: a model configuration is required");
  _model_class = _model_config->get_train_classes();
  _model_index = _model_config->get_model_index();
  _model_confidence = _model_config->get_model_confidence();
  _caffe_net = nullptr;
  _transformer = nullptr;
}

cls_pred::cls_pred(std::shared_ptr<model_config> config, arg_list args) : cls_pred(std::move(config)) {
  // Virtual dispatch does not reach derived classes here; they are built through make().
  cls_pred::_parse_args(std::move(args));
}

void cls_pred::_parse_args(arg_list argv) {
  std::vector<std::string> list;
  std::string prog = "cls_pred";
  if (argv) {
    list = std::move(*argv);
  } else if (auto process = host().process_args()) {
    // The process's own arguments after the program name; a host without any gets none.
    if (!process->empty()) {
      if (!process->front().empty()) prog = process->front();
      list.assign(process->begin() + 1, process->end());
    }
  }
  _args = parse_options(list, prog);
  log_debug("Called with args:");
  log_debug("{}", _args.to_string());
}

void cls_pred::set_args(const params_dict& params) {
  for (const auto& [name, v] : params)
    if (_args.has(name)) _args.set(name, v);
}

void cls_pred::set_arg(const std::string& k, value v) { _args.set(k, std::move(v)); }

}  // namespace cls_pred
