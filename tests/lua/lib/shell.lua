-- Runs a shell command and answers everything it wrote to its standard
-- output (its exit status is the caller's to print, with "; echo $?").
return function(command)
  local p = assert(io.popen(command))
  local out = p:read("a")
  p:close()
  return out
end
