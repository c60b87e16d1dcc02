# Each object's flash and RAM from a link map: the input sections of the
# output sections each memory holds, alignment fill apart, the stack reserve
# by itself. FLASH and RAM (the image's totals) give the remainder, the gaps
# between output sections.
function hex(text,    i, n) {
  n = 0
  text = tolower(substr(text, 3))
  for (i = 1; i <= length(text); i++) n = n * 16 + index("0123456789abcdef", substr(text, i, 1)) - 1
  return n
}
function object_name(file) {
  if (file ~ /\.dir\//) { sub(/^.*\.dir\//, "", file); sub(/\.obj$/, "", file); return file }
  sub(/^.*\//, "", file)
  return file
}
function count(name, address, size, file,    who) {
  if (size == 0) return
  if (name == "*fill*") who = (out == ".stack" ? "(stack reserve)" : "(alignment)")
  else who = object_name(file)
  if (out in in_flash) { flash[who] += size; seen[who] = 1 }
  if (out in in_ram) { ram[who] += size; seen[who] = 1 }
}
BEGIN {
  split(".intvecs .text .rodata .init_array .ARM.extab .ARM.exidx .glue_7 .glue_7t .data .tdata", f, " ")
  for (i in f) in_flash[f[i]] = 1
  split(".stack .data .tdata .tbss .bss", r, " ")
  for (i in r) in_ram[r[i]] = 1
}
/^Linker script and memory map/ { started = 1; next }
!started { next }
/^\./ { out = $1; pending = ""; next }
/^ (\.|\*fill\*|COMMON)/ {
  if (NF >= 3 && $2 ~ /^0x/) { count($1, hex($2), hex($3), $4); pending = "" }
  else if (NF == 1) pending = $1
  next
}
pending != "" && /^ +0x[0-9a-f]+ +0x[0-9a-f]+ / {
  count(pending, hex($1), hex($2), $3); pending = ""; next
}
{ pending = "" }
END {
  for (w in seen) { fsum += flash[w]; rsum += ram[w] }
  if (FLASH > fsum) { flash["(gaps between sections)"] += FLASH - fsum; seen["(gaps between sections)"] = 1 }
  if (RAM > rsum) { ram["(gaps between sections)"] += RAM - rsum; seen["(gaps between sections)"] = 1 }
  for (w in seen)
    printf "%8d %6.1f %% %8d %6.1f %%  %s\n", flash[w], FLASH ? 100 * flash[w] / FLASH : 0,
      ram[w], RAM ? 100 * ram[w] / RAM : 0, w
}
