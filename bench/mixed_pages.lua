-- wrk script: the doctor's pages in turn (dashboard, searches, lists, a
-- slice of the list, the archived tab), for a mixed load on one session.
local paths = {
  "/dashboard",
  "/api/pacientes/buscar?q=Gonz",
  "/pacientes",
  "/api/pacientes/buscar?q=&desde=50&cuantos=500",
  "/pacientes?estado=exportado",
  "/api/pacientes/buscar?q=mar",
}
local i = 0
request = function()
  i = i + 1
  return wrk.format("GET", paths[(i % #paths) + 1])
end
