/*
 * Holds the fixed table of made-up people for a new database and hands it out by reference. The
 * table is built once, on the first call, and every later call returns the same vector. Its order
 * carries meaning, since a person's id follows from the position in the list, and the number of
 * people with seeded attendance is counted from the top. Rows are plain aggregates, so each value
 * is tied to its field by place alone.
 */
#include "seed.h"

namespace devserver {

// The first row is id 1, so the row at index i belongs to id i + 1. Add new people at the end: a
// row put in earlier shifts every id after it, and one put among the first
// DEMO_PEOPLE_WITH_HISTORY rows, 12 at present, also pushes somebody out of the group with
// attendance.
const std::vector<DemoPerson>& demo_people() {
    // Values stand in the order fullname, surnames, ci, email, typess, specialty, verifyuser. The
    // first six are all strings, so two swapped ones would still compile. The ci is text because
    // some begin with 0, which a number would lose: "0912345673" would come out one digit short.
    // No ci or e-mail occurs twice, and a lookup by ci that answers one person relies on that. The
    // 17th row is the only one with verifyuser false, and it lies beyond the 12 with attendance,
    // so that person starts with no records.
    static const std::vector<DemoPerson> people = {
        {"José Luis", "Muñoz Paredes", "1712345671", "jose.munoz@instituto.example", "ESTUDIANTE", "Desarrollo de Software", true},
        {"María Fernanda", "Núñez Castillo", "1723456782", "maria.nunez@instituto.example", "ESTUDIANTE", "Enfermería", true},
        {"Andrés", "Pérez Salazar", "0912345673", "andres.perez@instituto.example", "ESTUDIANTE", "Contabilidad", true},
        {"Ana Lucía", "Gómez Ortiz", "0923456784", "ana.gomez@instituto.example", "ESTUDIANTE", "Diseño Gráfico", true},
        {"Carlos Iván", "Ramírez León", "1703456785", "carlos.ramirez@instituto.example", "DOCENTE", "Electricidad", true},
        {"Sofía", "Benítez Cárdenas", "1714567896", "sofia.benitez@instituto.example", "ESTUDIANTE", "Gastronomía", true},
        {"Diego Alejandro", "Zambrano Ríos", "1305678907", "diego.zambrano@instituto.example", "ESTUDIANTE", "Mecánica Automotriz", true},
        {"Valentina", "Jiménez Arévalo", "0106789018", "valentina.jimenez@instituto.example", "ESTUDIANTE", "Marketing Digital", true},
        {"Mateo", "Chávez Molina", "1716789029", "mateo.chavez@instituto.example", "ESTUDIANTE", "Desarrollo de Software", true},
        {"Camila Belén", "Sánchez Guzmán", "1727890130", "camila.sanchez@instituto.example", "ESTUDIANTE", "Enfermería", true},
        {"Jorge Enrique", "Vásquez Torres", "1708901241", "jorge.vasquez@instituto.example", "ADMINISTRATIVO", "Secretaría Académica", true},
        {"Isabel", "Cevallos Ibáñez", "0919012352", "isabel.cevallos@instituto.example", "DOCENTE", "Contabilidad", true},
        {"Sebastián", "Álvarez Mora", "1710123463", "sebastian.alvarez@instituto.example", "ESTUDIANTE", "Electricidad", true},
        {"Gabriela", "Herrera Quiñónez", "1721234574", "gabriela.herrera@instituto.example", "ESTUDIANTE", "Diseño Gráfico", true},
        {"Luis Ángel", "Espinoza Vélez", "1302345685", "luis.espinoza@instituto.example", "ESTUDIANTE", "Mecánica Automotriz", true},
        {"Daniela", "Rodríguez Peña", "1713456796", "daniela.rodriguez@instituto.example", "ESTUDIANTE", "Gastronomía", true},
        {"Martín", "Aguirre Solís", "0104567807", "martin.aguirre@instituto.example", "ESTUDIANTE", "Marketing Digital", false},
        {"Paula Andrea", "Montalvo Durán", "1724567818", "paula.montalvo@instituto.example", "ESTUDIANTE", "Desarrollo de Software", true},
        {"Tomás", "Villacís Romero", "1705678929", "tomas.villacis@instituto.example", "DOCENTE", "Desarrollo de Software", true},
        {"Renata", "Ordóñez Luna", "1716789030", "renata.ordonez@instituto.example", "ESTUDIANTE", "Enfermería", true},
        {"Nicolás", "Figueroa Patiño", "0917890141", "nicolas.figueroa@instituto.example", "ESTUDIANTE", "Contabilidad", true},
        {"Emilia", "Castro Yépez", "1728901252", "emilia.castro@instituto.example", "ESTUDIANTE", "Diseño Gráfico", true},
        {"Joaquín", "Mendoza Acosta", "1309012363", "joaquin.mendoza@instituto.example", "ESTUDIANTE", "Electricidad", true},
        {"Lucía Elena", "Paredes Báez", "1710123474", "lucia.paredes@instituto.example", "ESTUDIANTE", "Gastronomía", true},
        {"Fernando", "Salinas Ñauta", "0101234585", "fernando.salinas@instituto.example", "ESTUDIANTE", "Mecánica Automotriz", true},
        {"Antonella", "Guerrero Cueva", "1722345696", "antonella.guerrero@instituto.example", "ESTUDIANTE", "Marketing Digital", true},
        {"Ricardo", "Toapanta Jácome", "1703456707", "ricardo.toapanta@instituto.example", "ADMINISTRATIVO", "Biblioteca", true},
        {"Verónica", "Loor Sáenz", "1314567818", "veronica.loor@instituto.example", "DOCENTE", "Enfermería", true},
        {"Esteban", "Cabrera Ponce", "1715678929", "esteban.cabrera@instituto.example", "ESTUDIANTE", "Desarrollo de Software", true},
        {"Mariana", "Tapia Correa", "0916789030", "mariana.tapia@instituto.example", "ESTUDIANTE", "Contabilidad", true},
        {"Adrián", "Fuentes Galarza", "1727890141", "adrian.fuentes@instituto.example", "ESTUDIANTE", "Electricidad", true},
        {"Elena", "Proaño Villalba", "1708901252", "elena.proano@instituto.example", "ESTUDIANTE", "Diseño Gráfico", true},
        {"Gustavo", "Maldonado Ruiz", "1719012363", "gustavo.maldonado@instituto.example", "DOCENTE", "Mecánica Automotriz", true},
        {"Ximena", "Bravo Calderón", "1320123474", "ximena.bravo@instituto.example", "ESTUDIANTE", "Gastronomía", true},
        {"Héctor", "Cordero Alarcón", "0102234585", "hector.cordero@instituto.example", "ESTUDIANTE", "Marketing Digital", true},
        {"Inés", "Lozada Miño", "1711345696", "ines.lozada@instituto.example", "ESTUDIANTE", "Enfermería", true},
    };
    // The reference stays good until the program's static objects are destroyed, so callers need
    // no copy. The language makes the first-time construction happen once even if several threads
    // call together, and the const vector can then be read by all of them without a lock.
    return people;
}

}  // namespace devserver
