// The pages’ state that several modules change: each value is read as an import and changed
// only through its setter, so that every change is found by looking for the setter.

export let busy = false;
export function setBusy(value) {
  busy = value;
}

export let loans = [];
export function setLoans(value) {
  loans = value;
}

export let photo = '';
export function setPhoto(value) {
  photo = value;
}

export let selectedDay = null;
export function setSelectedDay(value) {
  selectedDay = value;
}

export let serialPhoto = '';
export function setSerialPhoto(value) {
  serialPhoto = value;
}
