// The shell is assembled here as its modules land.
namespace tessaryn::shell { void keep_library_nonempty() {} }
