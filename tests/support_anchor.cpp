// Gives the test-support library a source while it is still empty.
namespace subm_support_anchor {}
