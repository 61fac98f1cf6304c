# On Windows the SDK's own libraries are linked by name through ut_link_windows().
# Nothing else to set up here.
