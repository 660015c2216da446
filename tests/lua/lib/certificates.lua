-- The test certificates (tests/support/make_test_certificates.sh), made
-- once in the folder UVO_TEST_CERTIFICATES names. The module is a function:
-- a file name there gives its path.
local folder = os.getenv("UVO_TEST_CERTIFICATES")
assert(os.execute(os.getenv("UVO_SOURCE_DIR") .. "/tests/support/make_test_certificates.sh " .. folder),
  "certificates made")

return function(name) return folder .. "/" .. name end
