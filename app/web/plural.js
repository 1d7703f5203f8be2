// A count with its French noun: "1 prêt", "3 prêts". The plural is the noun with an s unless
// given ("1 matériel importé", "2 matériels importés").

/**
 * @param {number} count
 * @param {string} one
 * @param {string} [many]
 */
export function plural(count, one, many = one + 's') {
  return `${count} ${count > 1 ? many : one}`;
}
