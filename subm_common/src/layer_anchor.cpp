// Gives every layer's object library at least one source, so a layer that is still empty builds.
namespace subm_layer_anchor {}
